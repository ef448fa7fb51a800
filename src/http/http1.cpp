#include "http/http1.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http/log.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::experimental::awaitable_operators::operator||;
using tcp = asio::ip::tcp;

auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A streamed reply's socket counts as writable only while it holds less than this unsent, so
// that its body is asked for the next piece once the client has taken nearly all of the last:
// not while a send buffer autotuned up to megabytes still holds many older ones.
constexpr int kStreamedUnsent = 4 * 1024;
// Linux and macOS have the option; Asio does not name it.
using UnsentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;

// No reply looks at a request body: a body is read, within the parser's limit, and
// dropped, so a connection holds no more of it than its read buffer.
struct DiscardedBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};
using Http1Request = bhttp::request<DiscardedBody>;

class BeastHeaders final : public RequestHeaders {
public:
    explicit BeastHeaders(const bhttp::fields& fields) : fields_(fields) {}
    std::optional<std::string_view> get(std::string_view lower_name) const override {
        auto it = fields_.find(lower_name);
        if (it == fields_.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    }
    bool repeated(std::string_view lower_name) const override { return fields_.count(lower_name) > 1; }

private:
    const bhttp::fields& fields_;
};

bhttp::response<bhttp::string_body> to_beast(Reply&& reply, const Http1Request& request) {
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(reply.status), request.version());
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.keep_alive(request.keep_alive());
    response.content_length(reply.body.size());
    // A reply to HEAD announces its body but carries none.
    if (request.method() != bhttp::verb::head) response.body() = std::move(reply.body);
    return response;
}

// Parses a head that the buffer holds whole, without a wait, so that a connection whose
// request has come is not left waiting among those that may be shed. False while more of the
// head is to come; an error is the parser's answer, as a read's would be.
bool head_in_buffer(bhttp::request_parser<DiscardedBody>& parser, beast::flat_buffer& buffer,
                    boost::system::error_code& ec) {
    if (buffer.size() == 0) return false;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
    }
    return ec || parser.is_header_done();
}

// Only chunked framing is understood. With another coding the end of the body is
// unknown, and taking the body for none would serve it as the next request.
bool framing_understood(const bhttp::fields& fields) {
    auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
    return first == last || (std::next(first) == last && beast::iequals(first->value(), "chunked"));
}

// A request the parser cannot read gets the protocol's plain answer, then the end. What
// the client still sends is read and dropped for a moment: closing with it unread would
// reset the connection, and the reset could overtake the answer.
asio::awaitable<void> refuse_unreadable(Connection& connection, std::string_view why) {
    log().debug("bad request: {}", why);
    bhttp::response<bhttp::empty_body> bad(bhttp::status::bad_request, 11);
    bad.keep_alive(false);
    bad.content_length(0);
    boost::system::error_code ec;
    connection.clock.phase(Phase::reply);
    co_await bhttp::async_write(connection.socket, bad, use_ec(ec));
    connection.socket.shutdown(tcp::socket::shutdown_send, ec);
    connection.clock.phase(Phase::closing);
    for (std::size_t dropped = 0; !ec && dropped < 64 * 1024;)
        dropped += co_await connection.socket.async_read_some(connection.buffer.prepare(4096), use_ec(ec));
}

// What the client has done once its socket is readable, found without reading anything.
enum class Sent { bytes, end, nothing };

// Completes once the client has sent a byte, closed its side of the connection, or the
// connection has failed or been cancelled (`end`). The socket is only looked at, never read: a
// readiness may have been for bytes that were taken already, which the look tells apart.
asio::awaitable<Sent> client_sends_or_leaves(tcp::socket& socket) {
    for (;;) {
        boost::system::error_code ec;
        co_await socket.async_wait(tcp::socket::wait_read, use_ec(ec));
        if (ec) co_return Sent::end;
        char byte;
        const auto seen = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (seen > 0) co_return Sent::bytes;
        if (seen == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return Sent::end;
    }
}

// Completes once the client has closed its side of the connection or the connection has
// failed. Bytes that arrive early are the client's business: they stay unread, and since a
// socket with bytes waiting stays readable, from then on only a cancellation (shedding, or the
// takeover coming first) ends the wait.
asio::awaitable<void> client_gone(tcp::socket& socket) {
    if (co_await client_sends_or_leaves(socket) != Sent::bytes) co_return;
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

// The end of the stream, a socket that its clock closed, or a cancelled wait.
bool client_left(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// Writes `reply`; whether the connection goes on.
asio::awaitable<bool> write_reply(Connection& connection, const Http1Request& request, Reply reply) {
    auto response = to_beast(std::move(reply), request);
    boost::system::error_code ec;
    connection.clock.phase(Phase::reply);
    co_await bhttp::async_write(connection.socket, response, use_ec(ec));
    if (ec || !response.keep_alive()) {
        connection.socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return false;
    }
    co_return true;
}

// Completes once the client sends anything more, leaves, or the connection fails: nothing may
// follow a streamed reply's request on its connection, so any of them ends the reply. Nothing
// is read, so the client cannot keep the connection busy; bytes that came with the request end
// the reply at once.
asio::awaitable<void> client_speaks_or_leaves(Connection& connection) {
    if (connection.buffer.size() == 0) co_await client_sends_or_leaves(connection.socket);
}

// Sends the body's pieces as they come, each within the reply time-out; ends with the body,
// or with the first write that fails.
asio::awaitable<void> send_pieces(Connection& connection, StreamedBody& body, bool chunked) {
    auto& socket = connection.socket;
    boost::system::error_code ec;
    while (!ec) {
        // Asked for once the client has taken nearly all that was written, the next piece is
        // recent; a client that reads slowly makes the body skip what came meanwhile.
        co_await socket.async_wait(tcp::socket::wait_write, use_ec(ec));
        if (ec) co_return;
        connection.clock.phase(Phase::streaming);
        auto piece = co_await body.next();
        connection.clock.phase(Phase::reply);
        if (!piece) {
            if (chunked) co_await asio::async_write(socket, bhttp::make_chunk_last(), use_ec(ec));
            co_return;
        }
        if (piece->empty()) continue;  // an empty chunk would end the body
        if (chunked)
            co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(*piece)), use_ec(ec));
        else
            co_await asio::async_write(socket, asio::buffer(*piece), use_ec(ec));
    }
}

// Writes a streamed reply until its body ends or the client leaves; the connection ends then.
asio::awaitable<void> write_streamed(Connection& connection, const Http1Request& request, Streamed streamed) {
    bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(streamed.head.status), request.version());
    for (auto& [name, value] : streamed.head.headers) head.insert(name, value);
    // Chunked framing came with HTTP/1.1; before it, the end of the connection ends the body.
    const bool chunked = request.version() >= 11;
    head.keep_alive(false);
    head.chunked(chunked);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    boost::system::error_code ec;
    connection.socket.set_option(UnsentLowWater(kStreamedUnsent), ec);
    connection.clock.phase(Phase::reply);
    co_await bhttp::async_write_header(connection.socket, serializer, use_ec(ec));
    if (!ec) co_await (send_pieces(connection, *streamed.body, chunked) || client_speaks_or_leaves(connection));
    connection.socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Answers `request`; whether the connection goes on for a next request.
asio::awaitable<bool> serve_request(Connection& connection, const Handler& handler, Http1Request& request) {
    BeastHeaders headers(request.base());
    Answer answer = co_await handler.handle(
        Request{std::string_view(request.method_string().data(), request.method_string().size()),
                std::string_view(request.target().data(), request.target().size()), connection.peer, headers});
    if (auto* reply = std::get_if<Reply>(&answer))
        co_return co_await write_reply(connection, request, std::move(*reply));
    if (auto* streamed = std::get_if<Streamed>(&answer)) {
        co_await write_streamed(connection, request, std::move(*streamed));
        co_return false;
    }

    // The client may leave while the takeover waits, or the connection be shed for new clients;
    // dropping the socket then gives up its descriptor at once.
    connection.clock.phase(Phase::taking);
    auto taken = co_await (std::move(std::get<Takeover>(answer).taking) || client_gone(connection.socket));
    connection.clock.phase(Phase::serving);  // out of the idle table before a session takes the socket
    // `||` flattens what the takeover yields: a reply, a session, or else the client has gone.
    if (auto* reply = std::get_if<Reply>(&taken))
        co_return co_await write_reply(connection, request, std::move(*reply));
    if (auto* session = std::get_if<std::unique_ptr<Session>>(&taken))
        co_await (*session)->run(std::move(connection.socket), UpgradeRequest(std::move(request.base())));
    co_return false;
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& connection, const Handler& handler) {
    auto& socket = connection.socket;
    auto& buffer = connection.buffer;
    auto& clock = connection.clock;
    for (;;) {
        bhttp::request_parser<DiscardedBody> parser;
        boost::system::error_code ec;
        if (buffer.size() == 0) {
            clock.phase(Phase::idle);
            buffer.commit(co_await socket.async_read_some(buffer.prepare(4096), use_ec(ec)));
            if (ec) co_return;
            clock.phase(Phase::head);
        }
        if (!head_in_buffer(parser, buffer, ec)) co_await bhttp::async_read_header(socket, buffer, parser, use_ec(ec));
        if (!ec && !framing_understood(parser.get().base())) {
            co_await refuse_unreadable(connection, "unsupported Transfer-Encoding");
            co_return;
        }
        if (!ec && !parser.is_done()) {
            clock.phase(Phase::body);
            co_await bhttp::async_read(socket, buffer, parser, use_ec(ec));
        }
        if (client_left(ec)) co_return;
        if (ec) {
            co_await refuse_unreadable(connection, ec.message());
            co_return;
        }

        auto request = parser.release();
        // No deadline while the handler answers: a takeover may wait long for its wallet.
        clock.phase(Phase::serving);
        if (!co_await serve_request(connection, handler, request)) co_return;
        // Bytes of a pipelined request are here already: its head is due from now.
        // Otherwise the idle wait comes first.
        clock.phase(Phase::head);
    }
}

}  // namespace korvel::http
