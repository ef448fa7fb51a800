// korvel-bridge: start-up and the run loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/handed_socket.hpp"
#include "daemon/standard_descriptors.hpp"
#include "daemon/stop_watcher.hpp"
#include "http/address_text.hpp"
#include "http/admission.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "runtime/worker_pool.hpp"
#include "usb/device_events.hpp"
#include "usb/presence_detector.hpp"
#include "usb/usb_devices.hpp"
#include "web/routes.hpp"
#include "web/status_page.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace korvel;

constexpr const char* kLogVariable = "KORVEL_LOG";
constexpr int kBindFailureStatus = 2;

constexpr auto log = logging::logger<"korvel_bridge">;

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// Decimal digits with an optional leading "+", at most 65535.
boost::system::result<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::string("cannot parse integer from empty string");
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::string("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

asio::awaitable<void> usb_poller(usb::UsbDevices devices, usb::DeviceEventSource events) {
    auto error = co_await usb::presence_detector(std::move(devices), std::move(events));
    log().error("Stopped polling for usb devices: {}", error);
}

// Runs the three activities until the first finishes. The others are cancelled and awaited: the
// server's end waits for every connection, and with them every wallet session.
asio::awaitable<void> run_loop(const web::RouteTree& routes, asio::ip::tcp::acceptor listener,
                               runtime::WorkerPool& workers, http::Admission& admission, asio::awaitable<void> poller) {
    auto winner = co_await (daemon::start() || http::server(routes, std::move(listener), workers, admission) ||
                            std::move(poller));
    switch (winner.index()) {
        case 0: log().info("Requested to stop by environment"); break;
        case 1: log().info("Web server returned: {}", std::get<1>(winner)); break;
        default: log().info("Usb poller died");
    }
}

// The exit status, or the start-up error to report.
boost::system::result<int, std::string> run(int argc, char** argv) {
    logging::install(env(kLogVariable), env("KORVEL_LOG_STYLE"));
    print_line(fmt::format("Set {0}=<filter> to enable logging. Example {0}=debug", kLogVariable));

    // The help text opens with the name and version line; CLI11 prints the description first.
    const auto name_and_version = fmt::format("KorvelBridge {}", web::kVersion);
    CLI::App app(name_and_version, "KorvelBridge");
    std::string port_text = "8178";
    app.set_version_flag("-V,--version", name_and_version);
    app.add_option("-p,--port", port_text)->type_name("<port>")->default_str("8178");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "error: %s\n\n%s", e.what(), app.help().c_str());
        return 1;
    }

    asio::io_context main_context(1);
    // Before the worker threads, whose number it bounds.
    const auto limit = http::raise_limit();
    std::optional<runtime::WorkerPool> workers;
    try {
        workers.emplace(runtime::worker_threads(limit, std::thread::hardware_concurrency()));
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }

    auto devices = usb::UsbDevices::create();
    if (!devices) return devices.error().message;

    // Made before the first refresh, so that no plug falls between the two.
    auto events = usb::open_device_events(main_context.get_executor());
    // Start-up's own wish to know the bus: a polling detector starts its first run with it.
    (void)devices->interest();

    auto port = parse_port(port_text);
    if (!port) return port.error();
    auto handed = daemon::handed_socket();
    if (!handed) return handed.error();
    std::optional<asio::ip::tcp::acceptor> listener;
    if (*handed) {
        auto adopted = http::adopt(main_context.get_executor(), **handed);
        if (!adopted) return adopted.error();
        listener = std::move(*adopted);
        if (app.count("--port") > 0)
            log().warn("--port {} not used: serving the socket that the service manager handed over", port_text);
    } else {
        asio::ip::tcp::endpoint addr(asio::ip::address_v4::loopback(), *port);
        // A port of the system's choosing is known once bound; any other is named before, so
        // that the line is there even when binding fails.
        if (*port != 0) print_line("listening on http://" + http::address_text(addr));
        auto bound = http::listen(main_context.get_executor(), addr);
        if (!bound) {
            logging::flush();
            std::fputs((bound.error() + "\n").c_str(), stderr);
            return kBindFailureStatus;
        }
        listener = std::move(*bound);
    }
    const auto addr = listener->local_endpoint();
    if (*handed || *port == 0) print_line("listening on http://" + http::address_text(addr));

    // A connection may be waiting already (the one that made systemd start the bridge, a page
    // that keeps asking): it is answered with the wallets attached, not before the first look.
    auto looked = asio::co_spawn(main_context, devices->refresh(), asio::use_future);
    main_context.run();
    main_context.restart();
    if (auto first = looked.get(); !first) return first.error().message;

    http::Admission admission(*listener);
    const auto routes = web::RouteTree::create(*devices, addr, admission);
    asio::co_spawn(main_context,
                   run_loop(routes, std::move(*listener), *workers, admission, usb_poller(*devices, std::move(events))),
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    main_context.run();
    // Every connection has ended by now, and every wallet been closed: the worker threads stop
    // before the route tree and the registry go.
    workers.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto opened = daemon::open_standard_descriptors(); !opened) {
        std::fprintf(stderr, "Error: cannot open /dev/null: %s\n", opened.error().c_str());
        return 1;
    }
    // A client that goes away mid-reply must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto status = run(argc, argv);
    // The records go out before the last line, and a log nobody reads holds the exit only briefly.
    logging::flush();
    if (!status) {
        std::fprintf(stderr, "Error: %s\n", status.error().c_str());
        return 1;
    }
    return *status;
}
