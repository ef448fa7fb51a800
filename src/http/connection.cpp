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

// What the client has sent already, taken without a wait: a connection whose first request
// has come goes on to serve it at once, and never waits among those that wait for their
// client, which may be shed.
void take_what_came(Connection& connection) {
    boost::system::error_code ec;
    const std::size_t ready = connection.socket.available(ec);
    if (ec || ready == 0) return;
    auto& buffer = connection.buffer;
    buffer.commit(connection.socket.read_some(buffer.prepare(std::min<std::size_t>(ready, 4096)), ec));
}

// The protocol the bytes so far decide: they either leave the HTTP/2 preface or complete it;
// an HTTP/1.1 request leaves it at its first byte. None while they could still be either.
std::optional<Opening> opening_of(const boost::beast::flat_buffer& buffer) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto common = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, common) != http2_preface.substr(0, common)) return Opening::http1;
    if (common == http2_preface.size()) return Opening::http2;
    return std::nullopt;
}

// Reads until the bytes decide the protocol, so an HTTP/1.1 request never waits for more. The
// bytes stay in the buffer for the protocol that wins.
asio::awaitable<Opening> sniff(Connection& connection) {
    auto& buffer = connection.buffer;
    for (boost::system::error_code ec;;) {
        if (const auto opening = opening_of(buffer)) co_return *opening;
        if (ec) co_return Opening::closed;
        buffer.commit(co_await connection.socket.async_read_some(buffer.prepare(4096),
                                                                 asio::redirect_error(asio::use_awaitable, ec)));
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
    : socket(std::move(accepted)), peer(peer_of(socket)), opened(Clock::now()), ticket(ticket), clock(socket, ticket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// Closed here, not by the socket's destructor, which would take the linger back so as not to wait.
Connection::~Connection() {
    if (!ticket.shed()) return;
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, const Handler& handler, Admission::Ticket ticket) {
    Connection connection(std::move(socket), std::move(ticket));
    // Telling the protocols apart is part of the first request's head, or of the preface.
    connection.clock.phase({Phase::head, connection.opened});
    take_what_came(connection);
    switch (co_await sniff(connection)) {
        case Opening::http1: co_await serve_http1(connection, handler); break;
        case Opening::http2: co_await serve_http2(connection, handler); break;
        case Opening::closed: break;
    }
}

}  // namespace korvel::http
