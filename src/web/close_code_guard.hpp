#pragma once
// The page's side of a WebSocket as the WebSocket layer reads it: the TCP stream, with the code
// of each close frame from the page checked on its way in. The layer refuses most codes a peer
// may not send (answering 1002), but echoes those of 5000 and above.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::web {

// Whether a peer may send `code` in a close frame: RFC 6455 section 7.4, with the codes that
// IANA has registered since (1012 to 1014).
bool peer_may_send(std::uint16_t code);

// Follows the frames of a client's byte stream (RFC 6455 section 5.2) just far enough to find
// each close frame's code. A code that a peer may not send is made 0, which the WebSocket
// layer refuses as it does every other code below 1000.
class CloseCodeScan {
public:
    // The most bytes that `scan` can leave over: a frame's longest head and a close code, but one.
    static constexpr std::size_t kMostLeftOver = 14 + 2 - 1;

    // Scans `bytes`, which follow those scanned before, and returns how many of them may go on.
    // The rest begin a frame whose head, or close code, is not all there: they are to be
    // scanned again together with the bytes that follow.
    std::size_t scan(std::span<std::uint8_t> bytes);

private:
    std::uint64_t payload_left_ = 0;  // of the frame under way
};

template <class NextLayer>
class CloseCodeGuard {
public:
    using executor_type = typename NextLayer::executor_type;

    explicit CloseCodeGuard(NextLayer next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // Reads into the guard's own buffer and passes on what has been scanned.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Read<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    // The closing handshake's end is the TCP stream's.
    friend void teardown(boost::beast::role_type role, CloseCodeGuard& stream, boost::system::error_code& ec) {
        using boost::beast::websocket::teardown;
        teardown(role, stream.next_, ec);
    }
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, CloseCodeGuard& stream, Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_, std::forward<Handler>(handler));
    }

private:
    template <class MutableBuffers>
    struct Read {
        CloseCodeGuard& stream;
        MutableBuffers buffers;
        enum class Step { start, read, hand_over } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t read = 0) {
            switch (step) {
                case Step::start:
                    if (stream.ready_ > 0 || boost::asio::buffer_size(buffers) == 0) {
                        // Bytes scanned before are at hand, but handed over never from within the call.
                        step = Step::hand_over;
                        return boost::asio::post(std::move(self));
                    }
                    step = Step::read;
                    return stream.read_more(std::move(self));
                case Step::read:
                    if (ec) return self.complete(ec, 0);
                    stream.filled_ += read;
                    stream.ready_ += stream.scan_.scan(
                        std::span(stream.buffer_).subspan(stream.ready_, stream.filled_ - stream.ready_));
                    // Only the start of a frame's head came: the rest of it is needed first.
                    if (stream.ready_ == 0) return stream.read_more(std::move(self));
                    [[fallthrough]];
                case Step::hand_over: return self.complete({}, stream.hand_over(buffers));
            }
        }
    };

    template <class Self>
    void read_more(Self self) {
        next_.async_read_some(boost::asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_), std::move(self));
    }

    template <class MutableBuffers>
    std::size_t hand_over(const MutableBuffers& buffers) {
        const std::size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(buffer_.data(), ready_));
        std::copy(buffer_.begin() + copied, buffer_.begin() + filled_, buffer_.begin());
        ready_ -= copied;
        filled_ -= copied;
        return copied;
    }

    NextLayer next_;
    CloseCodeScan scan_;
    // Whatever is read waits here until it has been scanned and the layer reads it. Room for
    // the largest frame a page sends (7,026 bytes and its head): one read, as without the guard.
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t filled_ = 0;
    std::size_t ready_ = 0;  // of the bytes in `buffer_`, those scanned
};

}  // namespace korvel::web
