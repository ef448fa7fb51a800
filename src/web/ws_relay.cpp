#include "web/ws_relay.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "web/byte_list.hpp"
#include "web/log.hpp"
#include "web/notify.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WebSocket = websocket::stream<beast::tcp_stream>;
using usb::Bytes;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ByteList listed(std::string_view text) { return ByteList{bytes_of(text)}; }

// Receives the page's messages and hands each binary one to the device loop.
asio::awaitable<void> forward_to_device(std::shared_ptr<WebSocket> ws, sync::Sender<Bytes> inbound,
                                        sync::NotifySender notifier) {
    // Control frames never reach a read; the stream reports them here, inside the read.
    ws->control_callback([&notifier, stream = ws.get()](websocket::frame_type kind, beast::string_view payload) {
        notify(notifier);
        switch (kind) {
            case websocket::frame_type::ping:
                log().info("WS RX: Ping({})", listed(payload));
                log().debug("Got ping, nothing todo");
                break;
            case websocket::frame_type::pong:
                log().info("WS RX: Pong({})", listed(payload));
                break;
            case websocket::frame_type::close:
                log().info("WS RX: Close({}, {:?})", stream->reason().code,
                           std::string_view(stream->reason().reason.data(), stream->reason().reason.size()));
                break;
        }
    });
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) break;  // the page's close, answered by the stream
        notify(notifier);
        if (ec) {
            log().error("WS RX: {}", ec.message());
            break;
        }
        auto data = buffer.cdata();
        std::string_view payload(static_cast<const char*>(data.data()), data.size());
        if (ws->got_text()) {
            log().info("WS RX: Text({:?})", payload);
        } else {
            log().info("WS RX: Binary({})", listed(payload));
            auto bytes = bytes_of(payload);
            auto sent = co_await inbound.send(Bytes(bytes.begin(), bytes.end()));
            if (!sent) log().warn("Failed to send to device {}", sent.error().message());
        }
        buffer.consume(buffer.size());
    }
}

// Sends the device loop's answers to the page; closes the page's socket when the loop ends.
asio::awaitable<void> forward_to_socket(sync::Receiver<Bytes> outbound, std::shared_ptr<WebSocket> ws) {
    boost::system::error_code ec;
    while (auto answer = co_await outbound.receive()) {
        log().info("WS TX: {}", ByteList{*answer});
        ws->binary(true);
        co_await ws->async_write(asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            log().warn("Failed, connection closed? {}", ec.message());
            break;
        }
    }
    // A close from the page has been answered by the stream already.
    if (ws->is_open())
        co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        log().debug("closed err");
    else
        log().debug("closed ok");
}

}  // namespace

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                                      Upgrade upgrade) {
    auto ws = std::make_shared<WebSocket>(std::move(stream));
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    // A failed upgrade drops the channel ends unused; the device loop then ends by itself.
    if (ec) co_return;
    asio::co_spawn(ws->get_executor(), forward_to_socket(std::move(upgrade.device.outbound), ws), asio::detached);
    co_await forward_to_device(ws, std::move(upgrade.device.inbound), std::move(upgrade.notifier));
}

}  // namespace korvel::web
