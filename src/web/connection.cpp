#include "web/connection.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "web/http2_session.hpp"
#include "web/ws_relay.hpp"
#include "web/log.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

http::response<http::string_body> to_beast(Reply&& reply, const http::request<http::string_body>& request) {
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.keep_alive(request.keep_alive());
    response.content_length(reply.body.size());
    // A reply to HEAD announces its body but carries none.
    if (request.method() != http::verb::head) response.body() = std::move(reply.body);
    return response;
}

// One HTTP/1.1 connection: read a request, route it, write the reply, until either side stops.
asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, const RouteTree& routes,
                                  std::optional<tcp::endpoint> peer) {
    for (;;) {
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
            co_return;
        if (ec) {
            // A request the parser cannot read gets the protocol's plain answer, then the end.
            log().debug("bad request: {}", ec.message());
            http::response<http::empty_body> bad(http::status::bad_request, 11);
            bad.keep_alive(false);
            bad.content_length(0);
            co_await http::async_write(stream, bad, asio::redirect_error(asio::use_awaitable, ec));
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        auto request = parser.release();
        BeastHeaders headers(request.base());
        Outcome outcome = co_await routes.handle(Request{
            std::string_view(request.method_string().data(), request.method_string().size()),
            std::string_view(request.target().data(), request.target().size()), peer, headers});

        if (auto* socket_request = std::get_if<SocketRequest>(&outcome)) {
            auto upgrade = co_await routes.upgrade(socket_request->segment);
            if (upgrade) {
                co_await serve_websocket(std::move(stream),
                                         http::request<http::empty_body>(std::move(request.base())),
                                         std::move(*upgrade));
                co_return;
            }
            outcome = handle_rejection(upgrade.error());
        }
        auto response = to_beast(std::get<Reply>(std::move(outcome)), request);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

enum class Opening { http1, http2, closed };

// Reads until the bytes so far either leave the HTTP/2 preface or complete it; an HTTP/1.1
// request leaves it at its first byte, so it never waits for more. The bytes stay in `buffer`
// for the protocol that wins.
asio::awaitable<Opening> sniff(tcp::socket& socket, beast::flat_buffer& buffer) {
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto common = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, common) != http2_preface.substr(0, common)) co_return Opening::http1;
        if (common == http2_preface.size()) co_return Opening::http2;
        if (ec) co_return Opening::closed;
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const RouteTree& routes) {
    boost::system::error_code ec;
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = endpoint;
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;
    switch (co_await sniff(socket, buffer)) {
    case Opening::http1:
        co_await serve_http1(beast::tcp_stream(std::move(socket)), std::move(buffer), routes, peer);
        break;
    case Opening::http2:
        co_await serve_http2(std::move(socket), std::move(buffer), routes, peer);
        break;
    case Opening::closed:
        break;
    }
}

}  // namespace korvel::web
