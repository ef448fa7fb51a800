#include "http/connection.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http1.hpp"
#include "http/http2.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Opening { http1, http2, closed };

// Reads until the bytes so far either leave the HTTP/2 preface or complete it; an HTTP/1.1
// request leaves it at its first byte, so it never waits for more. The bytes stay in the
// buffer for the protocol that wins.
asio::awaitable<Opening> sniff(Connection& connection) {
    auto& buffer = connection.buffer;
    for (;;) {
        boost::system::error_code ec;
        buffer.commit(co_await connection.socket.async_read_some(buffer.prepare(4096),
                                                                 asio::redirect_error(asio::use_awaitable, ec)));
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto common = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, common) != http2_preface.substr(0, common)) co_return Opening::http1;
        if (common == http2_preface.size()) co_return Opening::http2;
        if (ec) co_return Opening::closed;
    }
}

std::optional<tcp::endpoint> peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint;
}

}  // namespace

Connection::Connection(tcp::socket accepted, Admission::Ticket ticket)
    : socket(std::move(accepted)), peer(peer_of(socket)), opened(Clock::now()), clock(socket, std::move(ticket)) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, const Handler& handler, Admission::Ticket ticket) {
    Connection connection(std::move(socket), std::move(ticket));
    // Telling the protocols apart is part of the first request's head, or of the preface.
    connection.clock.phase({Phase::head, connection.opened});
    switch (co_await sniff(connection)) {
        case Opening::http1: co_await serve_http1(connection, handler); break;
        case Opening::http2: co_await serve_http2(connection, handler); break;
        case Opening::closed: break;
    }
}

}  // namespace korvel::http
