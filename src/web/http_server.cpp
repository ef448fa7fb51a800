#include "web/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/descriptor_limit.hpp"
#include "web/address_text.hpp"
#include "web/connection.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

spdlog::logger& server_log() {
    static spdlog::logger& logger = logging::target("korvel_bridge::web::server");
    return logger;
}

boost::system::result<tcp::acceptor, std::string> bind(asio::any_io_executor executor, const tcp::endpoint& addr) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    if (acceptor.open(addr.protocol(), ec); !ec)
        if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); !ec)
            if (acceptor.bind(addr, ec); !ec) acceptor.listen(128, ec);
    if (ec) return fmt::format("error creating server listener: {}", ec.message());
    return acceptor;
}

// Descriptors kept free for new clients: an eighth of the soft limit, at least 16 and at
// most 1,024. A page opens a few connections at once (browsers up to six per host) and a
// WebSocket that takes a wallet needs the wallet's handle as well; an eighth leaves room
// for bursts of them at every limit in common use (256 on macOS, 1,024 by default on
// Linux) and gives the rest to clients. The limit is read at each accept, since it can be
// lowered under a running process.
std::uint64_t reserve_for(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 8, 16, 1024); }

bool out_of_resources(const boost::system::error_code& ec) {
    using boost::system::errc::errc_t;
    return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
           ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

void log_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        server_log().error("connection failed: {}", e.what());
    }
}

// Accepts one connection and starts serving it on its worker.
asio::awaitable<boost::system::error_code> accept_one(tcp::acceptor& acceptor, const RouteTree& routes,
                                                      IdleConnections& idle, runtime::WorkerPool& workers) {
    auto [ec, socket] = co_await acceptor.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    // The system hands out the lowest free descriptor, so this one's number is at most
    // the count of descriptors open: near the limit, the longest-waiting connection gives
    // way to the new one.
    const auto limit = runtime::descriptor_limit();
    if (static_cast<std::uint64_t>(socket.native_handle()) + reserve_for(limit) >= limit) idle.close_oldest(1);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), routes, idle), log_failure);
    co_return ec;
}

}  // namespace

asio::awaitable<ServerError> http_server(const RouteTree& routes, tcp::endpoint addr, runtime::WorkerPool& workers) {
    auto acceptor = bind(co_await asio::this_coro::executor, addr);
    if (!acceptor)
        co_return ServerError{true, fmt::format("error binding to {}: {}", address_text(addr), acceptor.error())};
    server_log().info("listening on http://{}", address_text(acceptor->local_endpoint()));

    IdleConnections idle;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        boost::system::error_code ec;
        try {
            ec = co_await accept_one(*acceptor, routes, idle, workers);
        } catch (const std::bad_alloc&) {
            ec = make_error_code(boost::system::errc::not_enough_memory);
        }
        if (ec == asio::error::operation_aborted) co_return ServerError{false, ec.message()};
        if (!ec) continue;
        // Out of descriptors or memory: the longest-waiting connections make room, and
        // accepting pauses, so the error is logged at most once a second.
        if (out_of_resources(ec)) idle.close_oldest(reserve_for(runtime::descriptor_limit()));
        server_log().error("accept error: {}", ec.message());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace korvel::web
