#include "control_channel.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "control_socket.hpp"
#include "env_devices.hpp"

namespace fake_hidapi {
namespace {

using nlohmann::json;

// Must not be called with serving() held: std::exit runs the exit handler, which locks that same
// mutex.
[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "fake_hidapi: control channel: %s\n", what.c_str());
    std::exit(2);
}

std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Undoes to_hex, so "0aff" gives the bytes 0x0a and 0xff, and an empty string gives no bytes. What
// it throws reaches the test as an error reply through carry_out.
Bytes from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::size_t used = 0;
        const unsigned long value = std::stoul(hex.substr(i, 2), &used, 16);
        // stoul stops quietly at the first character that is no digit: "4g" would give 4 with one
        // character used.
        if (used != 2) throw std::invalid_argument("not a hex string: " + hex);
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// A device path given as UTF-8 text ("path") or as raw bytes ("path_hex").
std::string path_of(const json& command) {
    // JSON text has to be UTF-8 while a path may hold other bytes, hence the hex form, which wins
    // when both are given.
    if (command.contains("path_hex")) {
        const Bytes raw = from_hex(command.at("path_hex").get<std::string>());
        return std::string(raw.begin(), raw.end());
    }
    return command.at("path").get<std::string>();
}

// Keeps three cases apart: no "product" gives the usual name, a null gives a device without a
// product string, and a text is widened. An empty text is still a product string.
std::optional<std::wstring> product_of(const json& command) {
    if (command.contains("product_codepoints")) {
        // Any wchar_t values, also those that are not Unicode scalar values.
        std::wstring product;
        for (const auto& code : command.at("product_codepoints"))
            product.push_back(static_cast<wchar_t>(code.get<std::int64_t>()));
        return product;
    }
    if (!command.contains("product")) return L"Korvel02";
    if (command.at("product").is_null()) return std::nullopt;
    return widen(command.at("product").get<std::string>());
}

// Absent or null: the library gives none.
std::optional<std::wstring> serial_number_of(const json& command) {
    if (!command.contains("serial_number") || command.at("serial_number").is_null()) return std::nullopt;
    return widen(command.at("serial_number").get<std::string>());
}

Responder responder_of(const json& command) {
    const std::string name = command.at("responder").get<std::string>();
    auto responder = responder_named(name);
    // The optional tells whether the name is known. "none" is known and yields an empty Responder,
    // with which hid_write queues no answers.
    if (!responder) throw std::invalid_argument("unknown responder " + name + " (echo, u2f or none)");
    return *responder;
}

std::chrono::milliseconds timeout_of(const json& command) {
    return std::chrono::milliseconds(command.value("timeout_ms", 5000));
}

using Handler = std::function<json(Bus&, const json&)>;

const std::map<std::string, Handler>& handlers() {
    // Never destroyed: the control thread may still serve a command while the process exits.
    static const auto& table = *new std::map<std::string, Handler>{
        {"reset",
         [](Bus& b, const json&) {
             b.reset();
             return json();
         }},
        {"plug",
         [](Bus& b, const json& c) {
             DeviceSpec spec;
             spec.path = path_of(c);
             spec.vendor_id = c.value("vendor_id", spec.vendor_id);
             spec.product_id = c.value("product_id", spec.product_id);
             spec.interface_number = c.value("interface_number", spec.interface_number);
             spec.product = product_of(c);
             spec.serial_number = serial_number_of(c);
             spec.release_number = c.value("release_number", spec.release_number);
             b.plug(spec);
             // With keep_responder, a device plugged back keeps its own: the same wallet, its keys and counter.
             const bool keep = c.value("keep_responder", false) && b.has_responder(spec.path);
             if (c.contains("responder") && !keep) b.set_responder(spec.path, responder_of(c));
             return json();
         }},
        {"unplug",
         [](Bus& b, const json& c) {
             b.unplug(path_of(c));
             return json();
         }},
        {"fail_init",
         [](Bus& b, const json& c) {
             b.set_fail_init(c.value("fail", true));
             return json();
         }},
        {"fail_enumeration",
         [](Bus& b, const json& c) {
             b.set_fail_enumeration(c.value("fail", true));
             return json();
         }},
        {"delay_enumeration",
         [](Bus& b, const json& c) {
             b.set_enumeration_delay(std::chrono::milliseconds(c.at("ms").get<std::int64_t>()));
             return json();
         }},
        {"fail_open",
         [](Bus& b, const json& c) {
             b.set_fail_open(path_of(c), c.value("fail", true));
             return json();
         }},
        {"skip_enumerations",
         [](Bus& b, const json& c) {
             b.skip_enumerations(path_of(c), c.value("count", 1));
             return json();
         }},
        {"set_responder",
         [](Bus& b, const json& c) {
             b.set_responder(path_of(c), responder_of(c));
             return json();
         }},
        {"push_report",
         [](Bus& b, const json& c) {
             b.push_report(path_of(c), from_hex(c.at("hex").get<std::string>()));
             return json();
         }},
        {"written",
         [](Bus& b, const json& c) {
             json reports = json::array();
             for (const Bytes& report : b.written(path_of(c))) reports.push_back(to_hex(report));
             return reports;
         }},
        {"wait_for_writes",
         [](Bus& b, const json& c) {
             return json(b.wait_for_writes(path_of(c), c.at("count").get<std::size_t>(), timeout_of(c)));
         }},
        {"wait_for_blocked_read",
         [](Bus& b, const json& c) { return json(b.wait_for_blocked_read(path_of(c), timeout_of(c))); }},
        {"press", [](Bus& b, const json& c) { return json(b.press(path_of(c))); }},
        {"fail_next_write",
         [](Bus& b, const json& c) {
             b.fail_next_write(path_of(c));
             return json();
         }},
        {"fail_reads",
         [](Bus& b, const json& c) {
             b.fail_reads(path_of(c), c.value("fail", true));
             return json();
         }},
        {"return_empty_read",
         [](Bus& b, const json& c) {
             b.return_empty_read(path_of(c));
             return json();
         }},
        {"open_count", [](Bus& b, const json& c) { return json(b.count(path_of(c), &DeviceRecord::open_count)); }},
        {"failed_opens", [](Bus& b, const json& c) { return json(b.count(path_of(c), &DeviceRecord::failed_opens)); }},
        {"open_handles", [](Bus& b, const json& c) { return json(b.count(path_of(c), &DeviceRecord::open_handles)); }},
        {"read_count", [](Bus& b, const json& c) { return json(b.count(path_of(c), &DeviceRecord::read_count)); }},
        {"reports_read", [](Bus& b, const json& c) { return json(b.count(path_of(c), &DeviceRecord::reports_read)); }},
        {"open_handles_total", [](Bus& b, const json&) { return json(b.open_handles_total()); }},
        {"enumeration_count", [](Bus& b, const json&) { return json(b.count(&Bus::enumeration_count)); }},
        {"hid_call_count", [](Bus& b, const json&) { return json(b.hid_call_count()); }},
        {"double_open_violations", [](Bus& b, const json&) { return json(b.count(&Bus::double_open_violations)); }},
    };
    return table;
}

// Carries out one command line; `resumed` tells whether it was "resume".
json carry_out(Bus& bus, const std::string& line, bool& resumed) {
    try {
        const json command = json::parse(line);
        const std::string name = command.at("cmd").get<std::string>();
        resumed = name == "resume";
        // Answered here and not in the table, since resuming concerns serve and not the bus.
        // Outside a hold it just gets its ok.
        if (resumed) return {{"ok", true}};
        const auto handler = handlers().find(name);
        if (handler == handlers().end()) return {{"ok", false}, {"error", "unknown command " + name}};
        json reply{{"ok", true}};
        // Only null means no value: a false or a 0 is still sent, as in {"ok": true, "value": 0}.
        if (json value = handler->second(bus, command); !value.is_null()) reply["value"] = std::move(value);
        return reply;
    } catch (const std::exception& e) {
        // Malformed JSON, a missing field, bad hex and a path the bus does not know all end here,
        // and the loop goes on to the next command.
        return {{"ok", false}, {"error", e.what()}};
    }
}

// Held from carrying out a command to sending its reply. A command may be what lets the
// process end (an unplug that fails its last read): the process then waits at exit for the
// reply to go out, so the test does not see the channel close instead of an answer.
std::mutex& serving() {
    static auto& mutex = *new std::mutex;  // never destroyed: the exit handler takes it
    return mutex;
}

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One line without its newline; none once the peer has gone, or has sent more than any
    // command is long.
    std::optional<std::string> read_line() {
        constexpr std::size_t longest_line = 1 << 20;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (buffer_.size() > longest_line) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool write_line(const json& message) { return send_all(fd_, message.dump() + "\n"); }

    // Carries out commands until the test goes away or, with `until_resume`, says "resume".
    void serve(Bus& bus, bool until_resume) {
        while (auto line = read_line()) {
            if (line->empty()) continue;
            // Locked only after a line has arrived: held across read_line, it would make the
            // process wait at exit for a command that may never come.
            std::lock_guard lock(serving());
            bool resumed = false;
            // The reply goes out before the check for "resume", so the test gets its answer before
            // the held process runs on.
            if (!write_line(carry_out(bus, *line, resumed))) return;
            if (until_resume && resumed) return;
        }
    }

private:
    int fd_;
    std::string buffer_;
};

sockaddr_un address_or_give_up(const std::string& socket_path) {
    const std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) give_up("socket path too long: " + socket_path);
    return *address;
}

bool connects(int fd, const sockaddr_un& address) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The path of the socket that listen_for_commands made, removed when the process ends in order.
std::string& listening_path() {
    static auto& path = *new std::string;  // never destroyed: the exit handler reads it
    return path;
}

// Binds `fd` to `address`, in place of a socket that a process which ended left there.
void bind_or_give_up(int fd, const sockaddr_un& address, const std::string& socket_path) {
    const auto bind = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    if (bind()) return;
    if (errno == EADDRINUSE) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && connects(probe, address);
        const int why = errno;
        if (probe >= 0) ::close(probe);
        if (answered) give_up("another process serves " + socket_path);
        if (why == ECONNREFUSED && ::unlink(socket_path.c_str()) == 0 && bind()) return;
    }
    give_up("cannot listen on " + socket_path + ": " + std::strerror(errno));
}

void serve_each_client(Bus& bus, int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "fake_hidapi: control socket: accept: %s; no more commands\n", std::strerror(errno));
            return;
        }
        // A client that says nothing holds up no other for long.
        const timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        Connection(fd).serve(bus, false);
    }
}

}  // namespace

void listen_for_commands(Bus& bus, const char* socket_path) {
    if (const auto unfit = unfit_for_private_socket(socket_path)) give_up(*unfit);
    const sockaddr_un address = address_or_give_up(socket_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) give_up(std::string("socket: ") + std::strerror(errno));
    bind_or_give_up(fd, address, socket_path);
    if (::listen(fd, 8) != 0) give_up(std::string("listen: ") + std::strerror(errno));
    listening_path() = socket_path;
    std::atexit([] {
        std::lock_guard lock(serving());
        ::unlink(listening_path().c_str());
    });
    // Lives as long as the process, like the bus; clients are served one at a time.
    std::thread([&bus, fd] { serve_each_client(bus, fd); }).detach();
}

void start_control_channel(Bus& bus, const char* socket_path, bool hold) {
    const sockaddr_un address = address_or_give_up(socket_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !connects(fd, address))
        give_up(std::string("cannot connect to ") + socket_path + ": " + std::strerror(errno));
    // Lives as long as the process, like the bus.
    static Connection* connection = new Connection(fd);
    // At exit, after the last reply, the test hears which handles were left open and how many
    // closes found no open handle: every handle closed exactly once is none of either.
    std::atexit([] {
        std::lock_guard lock(serving());
        Bus& b = fake_hidapi::bus();
        std::lock_guard bus_lock(b.mutex);
        connection->write_line({{"exit", {{"open_handles", b.live_handles.size()}, {"bad_closes", b.bad_closes}}}});
    });
    if (!connection->write_line({{"hello", "fake_hidapi"}, {"pid", ::getpid()}})) give_up("the test hung up");
    if (hold) connection->serve(bus, true);
    std::thread([&bus] { connection->serve(bus, false); }).detach();
}

}  // namespace fake_hidapi
