#include "web/http_server.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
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

}  // namespace

asio::awaitable<ServerError> http_server(const RouteTree& routes, tcp::endpoint addr, runtime::WorkerPool& workers) {
    auto acceptor = bind(co_await asio::this_coro::executor, addr);
    if (!acceptor)
        co_return ServerError{true, fmt::format("error binding to {}: {}", address_text(addr), acceptor.error())};
    server_log().info("listening on http://{}", address_text(acceptor->local_endpoint()));

    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(workers.next(),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return ServerError{false, ec.message()};
        if (ec) {
            server_log().error("accept error: {}", ec.message());
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), routes), asio::detached);
    }
}

}  // namespace korvel::web
