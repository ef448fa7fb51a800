#pragma once
// The page's side of the bridge on 127.0.0.1:8178: HTTP requests, the device list and a
// WebSocket on one wallet. Every operation has a deadline and throws Failure past it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "frames.hpp"

namespace kernel_tier {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// For anything the bridge or the wallet does by itself.
constexpr std::chrono::milliseconds kAnswerTime = 5s;

// (percent-encoded path, product) of each listed wallet.
using DeviceList = std::vector<std::pair<std::string, std::string>>;

asio::awaitable<void> pause(std::chrono::milliseconds d);

// Resolves once the bridge accepts connections, or throws after `limit`.
asio::awaitable<void> wait_listening(std::chrono::milliseconds limit);

// With an Origin header when `origin` is not empty, as a page's browser sends it.
asio::awaitable<beast::http::response<beast::http::string_body>> get(const std::string& target,
                                                                     const std::string& origin = {});

asio::awaitable<DeviceList> listed();

// Asks for the device list every 100 ms, as a page waiting for its wallet does, until
// `wanted` holds for it; returns the number of requests that took.
asio::awaitable<int> poll_list(const std::function<bool(const DeviceList&)>& wanted, const std::string& what,
                               std::chrono::milliseconds limit = kAnswerTime);

std::string percent_encoded(const std::string& path);

// A page's open GET /api/v1/events, read by a thread of its own that stamps each event as it
// arrives, so that the checks measure when the bridge pushed it, not when they looked.
class EventStream {
public:
    using Clock = std::chrono::steady_clock;

    // Connects and reads the reply's head; throws Failure unless it is 200.
    EventStream();
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // How many events there are so far; a later wait looks only at the ones after it.
    std::size_t mark();

    // The first event after `mark` whose wallets satisfy `wanted`: when it arrived, and its
    // data. Waits up to `limit`; throws Failure past it.
    struct Arrival {
        Clock::time_point at;
        nlohmann::json data;
    };
    Arrival wait(std::size_t mark, const std::function<bool(const DeviceList&)>& wanted, const std::string& what,
                 std::chrono::milliseconds limit = kAnswerTime);

private:
    void run();

    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    std::string unread_;  // bytes after the head, not yet taken as events
    std::mutex mutex_;
    std::condition_variable added_;
    struct Event {
        DeviceList devices;
        Arrival arrival;
    };
    std::vector<Event> events_;
    bool ended_ = false;
    std::thread thread_;
};

class Page {
public:
    static asio::awaitable<Page> open(const std::string& encoded_path);
    asio::awaitable<void> send(const Bytes& frame);
    asio::awaitable<Bytes> receive();
    asio::awaitable<Bytes> exchange(const Bytes& frame);
    // The bridge closes the socket: a close frame, or the end of the connection.
    asio::awaitable<void> expect_closed(const std::string& what);
    asio::awaitable<void> close();

private:
    explicit Page(const asio::any_io_executor& executor) : ws_(executor) {}
    beast::websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace kernel_tier
