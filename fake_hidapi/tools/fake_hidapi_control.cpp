// Sends one command to the control socket of a process that has the fake hidapi preloaded (the
// virtual bridge's) and prints what it answers: scripts/virtual-wallet.sh's commands go
// through it. Usage: fake_hidapi_control SOCKET COMMAND, COMMAND being one JSON object.
// Prints the answer's value, as JSON, when it has one. Exits with 0 when the command was
// carried out, 1 when the fake refused it (its reason on standard error), 2 when nothing
// answers at SOCKET, or SOCKET is in a place that other users may reach.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "control_socket.hpp"

namespace {

int unreachable(const std::string& socket_path, const std::string& why) {
    std::fprintf(stderr, "no virtual bridge answers at %s: %s\n", socket_path.c_str(), why.c_str());
    return 2;
}

// The first line the peer sends, without its newline; empty when it hangs up before one.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET COMMAND\n", argv[0]);
        return 2;
    }
    const std::string socket_path = argv[1];
    // A socket where others may reach it may be someone else's: tell it nothing.
    if (const auto unfit = fake_hidapi::unfit_for_private_socket(socket_path)) return unreachable(socket_path, *unfit);
    const auto address = fake_hidapi::socket_address(socket_path);
    if (!address) return unreachable(socket_path, "the path is too long");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return unreachable(socket_path, std::strerror(errno));
    const std::string answer = fake_hidapi::send_all(fd, std::string(argv[2]) + "\n") ? read_line(fd) : std::string();
    ::close(fd);
    if (answer.empty()) return unreachable(socket_path, "it hung up");
    const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object()) return unreachable(socket_path, "it answered no JSON object: " + answer);
    if (!reply.value("ok", false)) {
        std::fprintf(stderr, "%s\n", reply.value("error", std::string("refused")).c_str());
        return 1;
    }
    if (reply.contains("value")) std::printf("%s\n", reply["value"].dump().c_str());
    return 0;
}
