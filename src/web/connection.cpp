#include "web/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "web/http2_session.hpp"
#include "web/log.hpp"
#include "web/timeouts.hpp"
#include "web/ws_relay.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::experimental::awaitable_operators::operator||;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// No reply looks at a request body: a body is read, within the parser's limit, and
// dropped, so a connection holds no more of it than its read buffer.
struct DiscardedBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};
using Http1Request = http::request<DiscardedBody>;

class BeastHeaders final : public RequestHeaders {
public:
    explicit BeastHeaders(const http::fields& fields) : fields_(fields) {}
    std::optional<std::string_view> get(std::string_view lower_name) const override {
        auto it = fields_.find(lower_name);
        if (it == fields_.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    }
    bool repeated(std::string_view lower_name) const override { return fields_.count(lower_name) > 1; }

private:
    const http::fields& fields_;
};

http::response<http::string_body> to_beast(Reply&& reply, const Http1Request& request) {
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.keep_alive(request.keep_alive());
    response.content_length(reply.body.size());
    // A reply to HEAD announces its body but carries none.
    if (request.method() != http::verb::head) response.body() = std::move(reply.body);
    return response;
}

// Only chunked framing is understood. With another coding the end of the body is
// unknown, and taking the body for none would serve it as the next request.
bool framing_understood(const http::fields& fields) {
    auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    return first == last || (std::next(first) == last && beast::iequals(first->value(), "chunked"));
}

// A request the parser cannot read gets the protocol's plain answer, then the end. What
// the client still sends is read and dropped for a moment: closing with it unread would
// reset the connection, and the reset could overtake the answer.
asio::awaitable<void> refuse_unreadable(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::string_view why) {
    log().debug("bad request: {}", why);
    http::response<http::empty_body> bad(http::status::bad_request, 11);
    bad.keep_alive(false);
    bad.content_length(0);
    boost::system::error_code ec;
    stream.expires_after(timeouts::reply_write);
    co_await http::async_write(stream, bad, use_ec(ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(timeouts::lingering_close);
    for (std::size_t dropped = 0; !ec && dropped < 64 * 1024;)
        dropped += co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec));
}

// Completes once the client has closed its side of the connection, or the connection has
// failed. Bytes that arrive early are the client's business: they stay unread, and the
// watch ends without completing, since a socket with bytes waiting stays readable.
asio::awaitable<void> client_gone(tcp::socket& socket) {
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, use_ec(ec));
    if (ec == asio::error::operation_aborted) co_return;  // cancelled: the wallet came first
    std::array<char, 1> byte;
    if (!ec && socket.receive(asio::buffer(byte), tcp::socket::message_peek, ec) > 0) {
        asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await never.async_wait(use_ec(ec));
    }
}

// The socket route's outcome, or none once the client has gone. `||` needs a value type
// with a default, which a result has not.
asio::awaitable<std::optional<boost::system::result<Upgrade, Refusal>>> take_wallet(const RouteTree& routes,
                                                                                    std::string_view segment) {
    co_return co_await routes.upgrade(segment);
}

bool client_left(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

// One HTTP/1.1 connection: read a request, route it, write the reply, until either side
// stops. The stream's deadline for the first request's head is already running.
asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, const RouteTree& routes,
                                  IdleConnections& idle, Clock::time_point waiting_since,
                                  std::optional<tcp::endpoint> peer) {
    for (;;) {
        http::request_parser<DiscardedBody> parser;
        boost::system::error_code ec;
        {
            // Waiting for a request; when descriptors run short the longest waits go first.
            auto waiting = idle.enter(stream.socket(), waiting_since);
            if (buffer.size() == 0) {
                stream.expires_after(timeouts::keep_alive);
                buffer.commit(co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec)));
                if (ec) co_return;
                stream.expires_after(timeouts::request_head);
            }
            co_await http::async_read_header(stream, buffer, parser, use_ec(ec));
        }
        if (!ec && !framing_understood(parser.get().base())) {
            co_await refuse_unreadable(stream, buffer, "unsupported Transfer-Encoding");
            co_return;
        }
        if (!ec && !parser.is_done()) {
            stream.expires_after(timeouts::request_body);
            co_await http::async_read(stream, buffer, parser, use_ec(ec));
        }
        if (client_left(ec)) co_return;
        if (ec) {
            co_await refuse_unreadable(stream, buffer, ec.message());
            co_return;
        }
        // Serving the request has no deadline: a socket request may wait for a wallet.
        stream.expires_never();

        auto request = parser.release();
        BeastHeaders headers(request.base());
        Outcome outcome = co_await routes.handle(
            Request{std::string_view(request.method_string().data(), request.method_string().size()),
                    std::string_view(request.target().data(), request.target().size()), peer, headers});

        if (auto* socket_request = std::get_if<SocketRequest>(&outcome)) {
            auto taken = co_await (take_wallet(routes, socket_request->segment) || client_gone(stream.socket()));
            if (taken.index() == 1) co_return;  // dropping the socket gives up its descriptor
            auto& upgrade = *std::get<0>(taken);
            if (upgrade) {
                co_await serve_websocket(std::move(stream), http::request<http::empty_body>(std::move(request.base())),
                                         std::move(*upgrade));
                co_return;
            }
            outcome = handle_rejection(upgrade.error());
        }
        auto response = to_beast(std::get<Reply>(std::move(outcome)), request);
        stream.expires_after(timeouts::reply_write);
        co_await http::async_write(stream, response, use_ec(ec));
        if (ec || !response.keep_alive()) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        waiting_since = Clock::now();
        // Bytes of a pipelined request are here already; otherwise the keep-alive wait comes first.
        stream.expires_after(timeouts::request_head);
    }
}

enum class Opening { http1, http2, closed };

// Reads until the bytes so far either leave the HTTP/2 preface or complete it; an HTTP/1.1
// request leaves it at its first byte, so it never waits for more. The bytes stay in `buffer`
// for the protocol that wins.
asio::awaitable<Opening> sniff(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    for (;;) {
        boost::system::error_code ec;
        buffer.commit(co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec)));
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto common = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, common) != http2_preface.substr(0, common)) co_return Opening::http1;
        if (common == http2_preface.size()) co_return Opening::http2;
        if (ec) co_return Opening::closed;
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const RouteTree& routes, IdleConnections& idle) {
    const auto opened = Clock::now();
    boost::system::error_code ec;
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = endpoint;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(timeouts::request_head);
    beast::flat_buffer buffer;
    Opening opening;
    {
        auto waiting = idle.enter(stream.socket(), opened);
        opening = co_await sniff(stream, buffer);
    }
    switch (opening) {
        case Opening::http1:
            co_await serve_http1(std::move(stream), std::move(buffer), routes, idle, opened, peer);
            break;
        case Opening::http2:
            stream.expires_never();
            co_await serve_http2(stream.release_socket(), std::move(buffer), routes, idle, opened, peer);
            break;
        case Opening::closed: break;
    }
}

}  // namespace korvel::web
