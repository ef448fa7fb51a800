// The HTTP/2 streams without a socket: raw client frames in, the session's frames out. What
// the connection waits for follows its streams, answers go to the handler and back, and an
// answer that comes too late finds nothing.
#include "http/http2_streams.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http2.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Frame types and flags.
constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, GOAWAY = 0x7, CONTINUATION = 0x9;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload = "") {
    std::string out;
    out += static_cast<char>(payload.size() >> 16);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    return out + payload;
}

// One HPACK field, literal without indexing, short enough for one-byte lengths.
std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

std::string request_block(const std::string& path, const std::string& method = "GET") {
    return literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
           literal(":authority", "localhost");
}

struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
};

std::vector<Frame> parse(const std::string& data) {
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + 9 <= data.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
        };
        const std::size_t size = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        const std::uint32_t stream =
            (byte(at + 5) << 24 | byte(at + 6) << 16 | byte(at + 7) << 8 | byte(at + 8)) & 0x7fffffff;
        frames.push_back({static_cast<std::uint8_t>(data[at + 3]), static_cast<std::uint8_t>(data[at + 4]), stream,
                          data.substr(at + 9, size)});
        at += 9 + size;
    }
    return frames;
}

// The pieces of a streamed reply, handed out as the test gives them.
struct Feed {
    std::deque<std::optional<std::string>> pieces;
    std::pair<sync::NotifySender, sync::NotifyReceiver> given = sync::make_notify_channel();
    int asked = 0;  // calls of next()
    bool gone = false;

    void give(std::optional<std::string> piece) {
        pieces.push_back(std::move(piece));
        given.first.try_send();
    }
};

class FedBody final : public StreamedBody {
public:
    explicit FedBody(Feed& feed) : feed_(feed) {}
    ~FedBody() override { feed_.gone = true; }
    asio::awaitable<std::optional<std::string>> next() override {
        ++feed_.asked;
        while (feed_.pieces.empty()) co_await feed_.given.second.receive();
        auto piece = std::move(feed_.pieces.front());
        feed_.pieces.pop_front();
        co_return piece;
    }

private:
    Feed& feed_;
};

// Answers at once, after the test releases it ("/wait"), with a takeover ("/socket"), or with
// a body the test feeds ("/stream").
class TestHandler final : public Handler {
public:
    explicit TestHandler(asio::io_context& io) : release_(io, Clock::time_point::max()) {}

    asio::awaitable<Answer> handle(const Request& request) const override {
        if (request.target == "/socket") co_return Takeover{take()};
        if (request.target == "/stream")
            co_return Streamed{Reply{200, {{"Content-Type", "text/event-stream"}}, {}},
                               std::make_unique<FedBody>(feed)};
        if (request.target == "/wait") co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Reply::with_body(200, "text/plain", std::string(request.target));
    }
    void release() { release_.cancel(); }

    mutable bool taken = false;
    mutable Feed feed;

private:
    asio::awaitable<Taken> take() const {
        taken = true;
        co_return Reply{};
    }

    mutable asio::steady_timer release_;
};

class Http2StreamsTest : public testing::Test {
protected:
    void SetUp() override {
        streams_ = std::make_shared<Http2Streams>(handler_, std::nullopt, opened_, tasks_, [this] { ++answered_; });
        ASSERT_TRUE(streams_->start());
    }

    // Feeds `bytes` as the client's, runs what became ready, and returns what the session says.
    std::vector<Frame> exchange(const std::string& bytes) {
        EXPECT_TRUE(streams_->receive(asio::buffer(bytes)));
        io_.restart();
        io_.poll();
        std::string out;
        EXPECT_TRUE(streams_->send(out));
        return parse(out);
    }

    std::vector<Frame> open() { return exchange(std::string(http2_preface) + frame(SETTINGS, 0, 0)); }

    static std::string body_of(const std::vector<Frame>& frames, std::uint32_t stream) {
        std::string body;
        for (const auto& f : frames)
            if (f.type == DATA && f.stream == stream) body += f.payload;
        return body;
    }

    asio::io_context io_;
    TestHandler handler_{io_};
    sync::TaskGroup tasks_{io_.get_executor()};  // goes before the handler its answers wait on
    const Clock::time_point opened_ = Clock::now() - 1s;
    int answered_ = 0;
    std::shared_ptr<Http2Streams> streams_;
};

TEST_F(Http2StreamsTest, TheClientOwesItsSettingsFirstThenNothing) {
    auto wait = streams_->waiting();
    EXPECT_EQ(wait.phase, Phase::head);
    EXPECT_EQ(wait.since, opened_);
    std::string out;
    ASSERT_TRUE(streams_->send(out));
    EXPECT_EQ(parse(out).at(0).type, SETTINGS);  // the session's own, unasked

    open();
    wait = streams_->waiting();
    EXPECT_EQ(wait.phase, Phase::idle);
    EXPECT_EQ(wait.since, opened_);
}

// One stream through its life: its head, its body, its answer, the client taking the reply,
// and then the connection is idle from the stream's close.
TEST_F(Http2StreamsTest, AStreamOwesItsPartInTurn) {
    open();
    const auto block = request_block("/info", "POST");
    exchange(frame(HEADERS, 0, 1, block.substr(0, 10)));
    EXPECT_EQ(streams_->waiting().phase, Phase::head);
    exchange(frame(CONTINUATION, END_HEADERS, 1, block.substr(10)));
    EXPECT_EQ(streams_->waiting().phase, Phase::body);

    EXPECT_TRUE(streams_->receive(asio::buffer(frame(DATA, END_STREAM, 1, "ignored"))));
    EXPECT_EQ(streams_->waiting().phase, Phase::serving);  // the answer has not run yet
    io_.restart();
    io_.poll();
    EXPECT_EQ(answered_, 1);
    EXPECT_EQ(streams_->waiting().phase, Phase::reply);

    const auto before = Clock::now();
    std::string out;
    ASSERT_TRUE(streams_->send(out));
    EXPECT_EQ(body_of(parse(out), 1), "/info");
    const auto wait = streams_->waiting();
    EXPECT_EQ(wait.phase, Phase::idle);
    EXPECT_GE(wait.since, before);
}

// What the client owes comes before a stream being answered, which has no deadline; of two
// bodies, the one begun first is due first.
TEST_F(Http2StreamsTest, TheEarliestOwedWaitDecides) {
    open();
    exchange(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/wait")));
    EXPECT_EQ(streams_->waiting().phase, Phase::serving);
    exchange(frame(HEADERS, END_HEADERS, 3, request_block("/info", "POST")));
    const auto third = streams_->waiting();
    EXPECT_EQ(third.phase, Phase::body);
    const auto before_fifth = Clock::now();
    exchange(frame(HEADERS, END_HEADERS, 5, request_block("/info", "POST")));
    EXPECT_EQ(streams_->waiting().since, third.since);

    exchange(frame(RST_STREAM, 0, 3, std::string("\0\0\0\x08", 4)));
    EXPECT_EQ(streams_->waiting().phase, Phase::body);
    EXPECT_GE(streams_->waiting().since, before_fifth);
    exchange(frame(RST_STREAM, 0, 5, std::string("\0\0\0\x08", 4)));
    EXPECT_EQ(streams_->waiting().phase, Phase::serving);

    handler_.release();
    io_.restart();
    io_.poll();
    EXPECT_EQ(streams_->waiting().phase, Phase::reply);
}

TEST_F(Http2StreamsTest, ATakeoverIsRefusedUnstartedAndHeadGetsNoBody) {
    open();
    auto frames = exchange(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/socket")) +
                           frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("/info", "HEAD")));
    EXPECT_FALSE(handler_.taken);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;
    for (const auto& f : frames) {
        if (f.stream == 0) continue;
        seen.emplace_back(f.type, f.stream);
        EXPECT_TRUE(f.flags & END_STREAM);
        // :status from the static table: 400 for the takeover, 200 for HEAD.
        EXPECT_EQ(f.payload.front(), f.stream == 1 ? '\x8c' : '\x88');
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{HEADERS, 1}, {HEADERS, 3}}));
}

// An answer ready after the client reset its stream, or after the connection went, is dropped.
TEST_F(Http2StreamsTest, ALateAnswerFindsNothing) {
    open();
    exchange(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/wait")));
    exchange(frame(RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
    exchange(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("/wait")));
    handler_.release();
    io_.restart();
    io_.poll();
    EXPECT_EQ(answered_, 1);  // stream 3's
    std::string out;
    ASSERT_TRUE(streams_->send(out));
    for (const auto& f : parse(out)) EXPECT_NE(f.stream, 1u);

    exchange(frame(HEADERS, END_HEADERS | END_STREAM, 5, request_block("/wait")));
    streams_.reset();
    handler_.release();
    io_.restart();
    io_.poll();
    EXPECT_EQ(answered_, 1);
}

// A streamed reply: its head at once, then each piece as its own DATA once given; the body is
// asked for the next piece only when the last has been taken, and nothing is owed meanwhile.
TEST_F(Http2StreamsTest, AStreamedReplyIsSentAPieceAtATime) {
    open();
    auto frames = exchange(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/stream")));
    auto& feed = handler_.feed;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, HEADERS);
    EXPECT_FALSE(frames[0].flags & END_STREAM);
    EXPECT_EQ(feed.asked, 1);
    EXPECT_EQ(streams_->waiting().phase, Phase::streaming);

    feed.give("one");
    feed.give("two");
    io_.restart();
    io_.poll();
    EXPECT_EQ(streams_->waiting().phase, Phase::reply);  // "one" waits to be taken
    EXPECT_EQ(feed.asked, 1);
    frames = exchange("");
    EXPECT_EQ(body_of(frames, 1), "one");
    io_.restart();
    io_.poll();
    EXPECT_EQ(feed.asked, 2);
    frames = exchange("");
    EXPECT_EQ(body_of(frames, 1), "two");
    EXPECT_EQ(streams_->waiting().phase, Phase::streaming);

    feed.give(std::nullopt);
    io_.restart();
    io_.poll();
    frames = exchange("");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, DATA);
    EXPECT_TRUE(frames.back().flags & END_STREAM);
    EXPECT_EQ(streams_->waiting().phase, Phase::idle);
    io_.restart();
    io_.poll();
    EXPECT_TRUE(feed.gone);
}

// A piece the client's flow control holds back is owed as a reply; a reset stream ends its body.
TEST_F(Http2StreamsTest, AStreamedPieceHeldBackIsOwedAndAResetEndsTheBody) {
    // SETTINGS_INITIAL_WINDOW_SIZE 0: no DATA until the client opens the window.
    exchange(std::string(http2_preface) + frame(SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6)));
    exchange(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/stream")));
    auto& feed = handler_.feed;
    feed.give("held");
    io_.restart();
    io_.poll();
    EXPECT_EQ(body_of(exchange(""), 1), "");
    const auto wait = streams_->waiting();
    EXPECT_EQ(wait.phase, Phase::reply);
    EXPECT_EQ(feed.asked, 1);

    exchange(frame(RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
    io_.restart();
    io_.poll();
    EXPECT_TRUE(feed.gone);
    EXPECT_EQ(streams_->waiting().phase, Phase::idle);
}

TEST_F(Http2StreamsTest, TerminatingSaysGoawayAndEndsTheSession) {
    open();
    exchange(frame(HEADERS, END_HEADERS, 1, request_block("/info", "POST")));
    streams_->terminate();
    std::string out;
    ASSERT_TRUE(streams_->send(out));
    auto frames = parse(out);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, GOAWAY);
    EXPECT_EQ(frames.back().payload.substr(4, 4), std::string(4, '\0'));  // NO_ERROR
    EXPECT_FALSE(streams_->wants_io());
}

}  // namespace
}  // namespace korvel::http
