#include "web/ws_relay.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "web/close_code_guard.hpp"
#include "web/log.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::experimental::awaitable_operators::operator&&;
using WebSocket = websocket::stream<CloseCodeGuard<beast::tcp_stream>>;
using usb::Bytes;

// A single frame is at most 7,026 bytes. A larger message is refused by the WebSocket
// layer (close 1009) as soon as its frame header shows the size, before any of it is
// buffered: the inbound queue then holds at most 128 messages of this size.
constexpr std::size_t kMaxMessage = 64 * 1024;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Receives the page's messages and hands each binary one to the device loop. Ends with
// the page's close, a read error, or the close that `forward_to_socket` started.
asio::awaitable<void> forward_to_device(WebSocket& ws, sync::Sender<Bytes> inbound, const usb::Interest& interest,
                                        const bool& closing) {
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) break;  // the page's close, answered by the stream
        // The bridge's own close cancels the read; the page's answer ends the stream.
        if (closing && ec == asio::error::operation_aborted) break;
        interest.renew();
        if (ec) {
            log().error("WS RX: {}", ec.message());
            break;
        }
        auto data = buffer.cdata();
        std::string_view payload(static_cast<const char*>(data.data()), data.size());
        if (ws.got_text()) {
            log().debug("WS RX: Text({:?})", payload);
        } else {
            auto bytes = bytes_of(payload);
            log().debug("WS RX: Binary({})", bytes);
            auto sent = co_await inbound.send(Bytes(bytes.begin(), bytes.end()));
            if (!sent) log().warn("Failed to send to device {}", sent.error().message());
        }
        buffer.consume(buffer.size());
    }
}

// What the page reads in the bridge's close frame: why its wallet went. A page that left
// first has had its close answered already.
std::string_view close_text(usb::LoopEnd end) {
    switch (end) {
        case usb::LoopEnd::TakenOver: return "taken over by another page";
        case usb::LoopEnd::Unplugged: return "wallet unplugged";
        case usb::LoopEnd::WalletFailed: return "wallet failed";
        case usb::LoopEnd::PageLeft:
        case usb::LoopEnd::OutOfMemory: break;
    }
    return "";
}

// Sends the device loop's answers to the page; closes the page's socket when the loop ends,
// saying why.
asio::awaitable<void> forward_to_socket(sync::Receiver<Bytes> outbound, sync::OneShotReceiver<usb::LoopEnd> ended,
                                        WebSocket& ws, bool& closing) {
    boost::system::error_code ec;
    websocket::close_reason reason(websocket::close_code::normal);
    for (;;) {
        auto answer = co_await outbound.receive();
        if (!answer) {
            // The loop has ended; why comes right after.
            if (auto end = co_await ended.receive()) {
                const auto text = close_text(*end);
                reason.reason.assign(text.data(), text.size());
            }
            break;
        }
        log().debug("WS TX: {}", *answer);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            log().warn("Failed, connection closed? {}", ec.message());
            break;
        }
    }
    closing = true;
    // A close from the page has been answered by the stream already.
    if (ws.is_open()) co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        log().debug("closed err");
    else
        log().debug("closed ok");
}

asio::awaitable<void> serve_websocket(asio::ip::tcp::socket socket, http::UpgradeRequest request, Upgrade upgrade) {
    // The stream's control callback uses the interest, so the interest outlives the stream.
    const usb::Interest interest = std::move(upgrade.interest);
    WebSocket ws(beast::tcp_stream(std::move(socket)));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxMessage);
    boost::system::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    // A failed upgrade drops the channel ends unused; the device loop then ends by itself.
    if (ec) co_return;

    // Control frames never reach a read; the stream reports them here, inside the read.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        interest.renew();
        switch (kind) {
            case websocket::frame_type::ping:
                log().debug("WS RX: Ping({})", bytes_of(payload));
                log().debug("Got ping, nothing todo");
                break;
            case websocket::frame_type::pong: log().debug("WS RX: Pong({})", bytes_of(payload)); break;
            case websocket::frame_type::close:
                log().debug("WS RX: Close({}, {:?})", ws.reason().code,
                            std::string_view(ws.reason().reason.data(), ws.reason().reason.size()));
                break;
        }
    });
    bool closing = false;  // set once the bridge starts closing the socket
    co_await (forward_to_device(ws, std::move(upgrade.device.inbound), interest, closing) &&
              forward_to_socket(std::move(upgrade.device.outbound), std::move(upgrade.device.ended), ws, closing));
}

class Relay final : public http::Session {
public:
    explicit Relay(Upgrade upgrade) : upgrade_(std::move(upgrade)) {}
    asio::awaitable<void> run(asio::ip::tcp::socket socket, http::UpgradeRequest request) override {
        return serve_websocket(std::move(socket), std::move(request), std::move(upgrade_));
    }

private:
    Upgrade upgrade_;
};

}  // namespace

std::unique_ptr<http::Session> relay(Upgrade upgrade) { return std::make_unique<Relay>(std::move(upgrade)); }

}  // namespace korvel::web
