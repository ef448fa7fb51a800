#include "web/ws_relay.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Once the wallet's side has ended, the page has this long to take the answers still queued
// for it; a page that does not read loses its connection then, whatever the WebSocket
// layer's own time-outs would allow.
constexpr auto kReplyTimeout = std::chrono::seconds(10);

// Receives the page's messages and hands each binary one to the device loop. Ends with the
// page's close, a read error, or the bridge's own close, which gives up the read.
asio::awaitable<void> read_page(WebSocket& ws, sync::Sender<Bytes> inbound, const usb::Interest& interest) {
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) break;        // the page's close, answered by the stream
        if (ec == asio::error::operation_aborted) break;  // the bridge's close, or the session's end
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
            Bytes message(bytes.begin(), bytes.end());
            // The reader is the channel's one sender: with room, the message goes in at once.
            sync::SendResult<Bytes> sent;
            if (inbound.room())
                sent = inbound.send_now(std::move(message));
            else
                sent = co_await inbound.send(std::move(message));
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

// The end of the page's answers: the reply time-out, which runs once the wallet's side has
// ended, and whether every answer has been written by then.
struct LastAnswers {
    asio::steady_timer deadline;
    bool written = false;
};

// Sends the device loop's answers to the page as they come, until the loop has ended and all
// are sent, or a write fails.
asio::awaitable<void> write_answers(WebSocket& ws, sync::Receiver<Bytes> outbound, LastAnswers& last) {
    for (;;) {
        auto next = outbound.try_receive();
        if (std::holds_alternative<sync::Empty>(next)) {
            co_await outbound.async_wait_ready();
            continue;
        }
        auto* answer = std::get_if<Bytes>(&next);
        if (answer == nullptr) break;  // the loop has ended
        log().debug("WS TX: {}", *answer);
        ws.binary(true);
        boost::system::error_code ec;
        co_await ws.async_write(asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            log().warn("Failed, connection closed? {}", ec.message());
            break;
        }
    }
    last.written = true;
    last.deadline.cancel();
}

// The wallet's side, then the reply time-out: a page that has not taken its last answers by
// then has its connection closed, which ends the writes and the read.
asio::awaitable<usb::LoopEnd> wallet_side(asio::awaitable<usb::LoopEnd> device, WebSocket& ws, LastAnswers& last) {
    const usb::LoopEnd end = co_await std::move(device);
    if (!last.written) {
        last.deadline.expires_after(kReplyTimeout);
        auto [ec] = co_await last.deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            log().debug("the page did not take its last answers: closing its connection");
            beast::get_lowest_layer(ws).close();
        }
    }
    co_return end;
}

// The page's answers while the wallet is served, then the close that says why it went: the
// one place a session's end becomes what its page is told.
asio::awaitable<void> answer_page(WebSocket& ws, sync::Receiver<Bytes> outbound, asio::awaitable<usb::LoopEnd> device) {
    LastAnswers last{asio::steady_timer(ws.get_executor())};
    const usb::LoopEnd end =
        co_await (wallet_side(std::move(device), ws, last) && write_answers(ws, std::move(outbound), last));
    boost::system::error_code ec;
    const auto text = close_text(end);
    websocket::close_reason reason(websocket::close_code::normal);
    reason.reason.assign(text.data(), text.size());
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
    auto device = std::move(upgrade.device);
    WebSocket ws(beast::tcp_stream(std::move(socket)));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxMessage);
    boost::system::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // No page to serve: the loop ends at once on its inbound channel, closing the wallet.
        { auto unused = std::move(device.inbound); }
        (void)co_await std::move(device.device);
        co_return;
    }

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
    // The page's reader, and the device loop with the page's writer: the session ends when all
    // three have. Cancelled (the program's end), every wait gives up and the wallet is closed
    // before this completes.
    try {
        co_await (read_page(ws, std::move(device.inbound), interest) &&
                  answer_page(ws, std::move(device.outbound), std::move(device.device)));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        log().debug("session cancelled");
    }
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
