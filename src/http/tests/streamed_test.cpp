// A streamed reply on a real connection, over both protocols: a client that stops reading holds
// up only its own body, which the server stops asking for, and the connection ends once a write
// has waited the reply time-out; a client that leaves, or sends more, ends its body at once.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/connection.hpp"
#include "http/http2.hpp"
#include "http/timeouts.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Within HTTP/2's first flow-control window, so that a first piece always goes out.
constexpr std::size_t kPiece = 32 * 1024;

// What the test sees of the bodies it hands out.
struct Seen {
    int asked = 0;  // calls of next()
    bool gone = false;
};

// Yields a 32 KiB piece at once each time (`endless`), or one and then nothing ever more.
class Body final : public StreamedBody {
public:
    Body(Seen& seen, bool endless) : seen_(seen), endless_(endless) {}
    ~Body() override { seen_.gone = true; }

    asio::awaitable<std::optional<std::string>> next() override {
        if (seen_.asked++ == 0 || endless_) co_return std::string(kPiece, 'x');
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);  // until cancelled
        co_return std::nullopt;
    }

private:
    Seen& seen_;
    bool endless_;
};

class StreamHandler final : public Handler {
public:
    StreamHandler(Seen& seen, bool endless) : seen_(seen), endless_(endless) {}
    asio::awaitable<Answer> handle(const Request&) const override {
        co_return Streamed{Reply{200, {{"Content-Type", "text/event-stream"}}, {}},
                           std::make_unique<Body>(seen_, endless_)};
    }

private:
    Seen& seen_;
    bool endless_;
};

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    return out + payload;
}

std::string h2_request() {
    const auto field = [](const std::string& name, const std::string& value) {
        return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    };
    const std::string block =
        field(":method", "GET") + field(":scheme", "http") + field(":path", "/s") + field(":authority", "localhost");
    return std::string(http2_preface) + h2_frame(0x4, 0, 0, "") + h2_frame(0x1, 0x1 | 0x4, 1, block);
}

class StreamedReply : public testing::TestWithParam<bool> {
protected:
    // Accepts one client whose kernel buffer is small, sends it the request (HTTP/2 when the
    // parameter says so) and serves the connection.
    void start(bool endless) {
        handler_.emplace(seen_, endless);
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.open(tcp::v4());
        client_.set_option(asio::socket_base::receive_buffer_size(4096));
        client_.connect(acceptor.local_endpoint());
        const std::string request = GetParam() ? h2_request() : "GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n";
        asio::write(client_, asio::buffer(request));
        admission_.start(io_.get_executor(), [&](Admission::Ticket ticket) {
            return served(serve_connection(acceptor.accept(), *handler_, std::move(ticket)));
        });
    }

    asio::awaitable<void> served(asio::awaitable<void> connection) {
        struct Ends {
            bool& served;
            ~Ends() { served = true; }
        } ends{served_};
        co_await std::move(connection);
    }

    // The client takes the first piece; the body is asked for its next, which never comes. A
    // read may still be pending afterwards: what it reads into lives as long as the test.
    void take_the_first_piece() {
        take_ = [this](boost::system::error_code ec, std::size_t) {
            if (!ec && seen_.asked < 2) client_.async_read_some(asio::buffer(taken_), take_);
        };
        client_.async_read_some(asio::buffer(taken_), take_);
        while (seen_.asked < 2) io_.run_one();
    }

    // Runs the connection until it has ended and its body has gone, for at most `limit`.
    bool served_within(std::chrono::steady_clock::duration limit) {
        return within(limit, [this] { return served_ && seen_.gone; });
    }

    template <typename Done>
    bool within(std::chrono::steady_clock::duration limit, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
        return done();
    }

    asio::io_context io_;
    Admission admission_{0, [] { return std::uint64_t{1024}; }};
    Seen seen_;
    std::optional<StreamHandler> handler_;
    tcp::socket client_{io_};
    std::array<char, 4096> taken_;
    std::function<void(boost::system::error_code, std::size_t)> take_;
    bool served_ = false;
};

TEST_P(StreamedReply, AClientThatStopsReadingHoldsUpItsBodyUntilTheReplyTimeOutEndsIt) {
    start(true);
    ASSERT_TRUE(served_within(timeouts::reply_write + 20s)) << "the stalled connection did not end";
    EXPECT_EQ(admission_.sheddable(), 0u);
    // Asked only as the pieces went out: what the kernel's buffers hold (a few MiB at most),
    // not what the server could have made in the time-out.
    EXPECT_LT(static_cast<std::size_t>(seen_.asked) * kPiece, 16u << 20) << seen_.asked << " pieces";
}

TEST_P(StreamedReply, AClientThatLeavesEndsItsBodyAtOnce) {
    start(false);
    take_the_first_piece();
    EXPECT_EQ(admission_.sheddable(), 0u);  // a stream is never shed
    client_.close();
    ASSERT_TRUE(served_within(5s)) << "the connection or its body outlived the client";
}

// Nothing may follow a streamed reply's request. Over HTTP/1.1 whatever the client sends then
// ends the reply and the connection at once, unread, so a client cannot keep the server
// reading; over HTTP/2 data on the stream is the protocol's error, which ends the connection.
TEST_P(StreamedReply, AClientThatSendsMoreEndsItsBodyAtOnce) {
    start(false);
    take_the_first_piece();
    const std::string more(64 * 1024, 'x');
    asio::write(client_, asio::buffer(GetParam() ? h2_frame(0x0, 0, 1, more.substr(0, 1024)) : more));
    ASSERT_TRUE(served_within(5s)) << "the connection or its body outlived what the client sent";
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamedReply, testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace korvel::http
