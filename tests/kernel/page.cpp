/*
 * Plays the pages' part against a bridge on the loopback port: plain HTTP requests, a WebSocket
 * per `Page`, and an event stream. The coroutines run on the caller's executor and suspend while
 * they wait. `EventStream` instead blocks: its own thread reads the socket and appends to
 * `events_`, which callers share under `mutex_`, so events are stamped even while the caller is
 * busy in blocking code. Unmet expectations surface as `Failure`, while most transport errors, a
 * refused handshake among them, surface as Boost's `system_error`.
 */
#include "page.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace kernel_tier {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const tcp::endpoint kBridge{asio::ip::address_v4::loopback(), 8178};
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);  // errors as values

}  // namespace

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_listening(std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit;;) {
        // Each attempt gets a new socket, as one whose connect has failed is not portably
        // reusable.
        tcp::socket probe(co_await asio::this_coro::executor);
        auto [ec] = co_await probe.async_connect(kBridge, use_tuple);
        if (!ec) co_return;
        // Checked only after a failed attempt, so even a zero limit tries once.
        if (Clock::now() > deadline) throw Failure("the bridge does not listen on 127.0.0.1:8178: " + ec.message());
        co_await pause(50ms);
    }
}

asio::awaitable<http::response<http::string_body>> get(const std::string& target, const std::string& origin) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One deadline spans the connect, the write and the read together, not each of them.
    stream.expires_after(kAnswerTime);
    co_await stream.async_connect(kBridge, asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1:8178");
    if (!origin.empty()) request.set(http::field::origin, origin);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    co_return response;
}

namespace {

// Keeps the document's order. A missing key throws through `at()` instead of yielding a shorter
// list.
DeviceList devices_of(const std::string& json) {
    const auto document = nlohmann::json::parse(json);
    DeviceList out;
    for (const auto& d : document.at("devices"))
        out.emplace_back(d.at("path").get<std::string>(), d.at("product").get<std::string>());
    return out;
}

}  // namespace

asio::awaitable<DeviceList> listed() {
    auto response = co_await get("/api/v1/devices");
    if (response.result() != http::status::ok)
        throw Failure("the device list answered " + std::to_string(response.result_int()));
    co_return devices_of(response.body());
}

EventStream::EventStream() {
    boost::system::error_code ec;
    socket_.connect(kBridge, ec);
    if (ec) throw Failure("the event stream could not connect: " + ec.message());
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:8178\r\n\r\n";
    asio::write(socket_, asio::buffer(request), ec);
    std::string head;
    while (!ec && head.find("\r\n\r\n") == std::string::npos) {
        char bytes[1024];
        head.append(bytes, socket_.read_some(asio::buffer(bytes), ec));
    }
    if (ec || !head.starts_with("HTTP/1.1 200 ")) throw Failure("the event stream answered: " + head);
    // The last read may have run past the head, so what follows the blank line is kept: it can
    // already hold the first event.
    unread_ = head.substr(head.find("\r\n\r\n") + 4);
    // Started last: `run()` uses `unread_` without a lock, so the constructor must be done with
    // it. A throw further up leaves no thread to join.
    thread_ = std::thread([this] { run(); });
}

EventStream::~EventStream() {
    boost::system::error_code ec;
    // Ends a read the thread may be blocked in; without it the join could wait until the bridge
    // next sends something.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    thread_.join();
}

// Every event is one chunk of the chunked body, and its data one line that starts with
// "data: ": the chunks' sizes between them are no such line.
void EventStream::run() {
    for (boost::system::error_code ec; !ec;) {
        // A blank line ends an event. An incomplete one stays in `unread_` until a later read
        // completes it.
        for (std::size_t end; (end = unread_.find("\n\n")) != std::string::npos; unread_.erase(0, end + 2)) {
            const auto data = unread_.find("data: ");
            if (data >= end) continue;  // a comment line
            // For "a\r\ndata: {}\n\n", `data` is 3 and the newline after it is at 11, so 11 - 3 -
            // 6 = 2 characters are taken: "{}".
            const auto line = unread_.substr(data + 6, unread_.find('\n', data) - data - 6);
            // The time is taken before the lock, so neither a contended mutex nor a late `wait()`
            // adds to a measured latency.
            Event event{devices_of(line), {Clock::now(), nlohmann::json::parse(line)}};
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            added_.notify_all();
        }
        char bytes[4096];
        unread_.append(bytes, socket_.read_some(asio::buffer(bytes), ec));
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters at once, sparing them the rest of their limit when no more events can come.
    ended_ = true;
    added_.notify_all();
}

// Take the mark before the action that causes the event, or the event may fall before it and be
// missed. With 3 events stored the mark is 3, and `wait()` looks at `events_[3]` first.
std::size_t EventStream::mark() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Blocks the calling thread, not just a coroutine. Unwanted events are skipped, and all share one
// deadline.
EventStream::Arrival EventStream::wait(std::size_t mark, const std::function<bool(const DeviceList&)>& wanted,
                                       const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (std::size_t seen = mark;; ++seen) {
        // The predicate also holds once the stream has ended, hence the second test of the size.
        // Events stored before the end are still examined.
        if (!added_.wait_until(lock, deadline, [&] { return events_.size() > seen || ended_; }) ||
            events_.size() <= seen)
            throw Failure(what + ": no such event within " + std::to_string(limit.count()) + " ms" +
                          (ended_ ? " (the stream ended)" : ""));
        if (wanted(events_[seen].devices)) return events_[seen].arrival;
    }
}

// Returns how many requests it took, counting from 1. A wanted answer counts even if it arrives
// past the limit.
asio::awaitable<int> poll_list(const std::function<bool(const DeviceList&)>& wanted, const std::string& what,
                               std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (int requests = 1;; ++requests) {
        const DeviceList devices = co_await listed();
        if (wanted(devices)) co_return requests;
        if (Clock::now() > deadline) {
            std::string seen;
            for (const auto& [path, product] : devices) seen += " " + path + " (" + product + ")";
            throw Failure(what + " not listed within " + std::to_string(limit.count()) +
                          " ms; listed:" + (seen.empty() ? " nothing" : seen));
        }
        co_await pause(100ms);
    }
}

// Slashes are encoded too, so a path stays one URL segment: "/dev/hidraw0" becomes
// "%2Fdev%2Fhidraw0".
std::string percent_encoded(const std::string& path) {
    std::string out;
    char hex[4];
    for (unsigned char c : path) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

asio::awaitable<Page> Page::open(const std::string& encoded_path) {
    Page page(co_await asio::this_coro::executor);
    auto& tcp_layer = beast::get_lowest_layer(page.ws_);
    tcp_layer.expires_after(kAnswerTime);
    co_await tcp_layer.async_connect(kBridge, asio::use_awaitable);
    co_await page.ws_.async_handshake("127.0.0.1:8178", "/api/v1/socket/" + encoded_path, asio::use_awaitable);
    // Beast sends text messages unless told otherwise.
    page.ws_.binary(true);
    co_return page;
}

asio::awaitable<void> Page::send(const Bytes& frame) {
    // A deadline stays set until replaced, so each operation renews it; otherwise the one from
    // `open()` would fail later traffic.
    beast::get_lowest_layer(ws_).expires_after(kAnswerTime);
    co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
}

asio::awaitable<Bytes> Page::receive() {
    beast::get_lowest_layer(ws_).expires_after(kAnswerTime);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec == beast::error::timeout) throw Failure("no answer from the bridge within 5 s");
    if (ec) throw Failure("the socket ended while waiting for an answer: " + ec.message());
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    co_return Bytes(data, data + n);
}

// Takes the next message as the answer, so an earlier one left unread would be mistaken for it.
asio::awaitable<Bytes> Page::exchange(const Bytes& frame) {
    co_await send(frame);
    co_return co_await receive();
}

// Any error but a timeout counts as closed, be it a close frame or a dropped connection. Answers
// still due must be received first, since a message here fails the check.
asio::awaitable<void> Page::expect_closed(const std::string& what) {
    beast::get_lowest_layer(ws_).expires_after(kAnswerTime);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (!ec) throw Failure(what + ": a message came instead of the close: " + std::to_string(n) + " bytes");
    if (ec == beast::error::timeout) throw Failure(what + ": the socket was not closed within 5 s");
}

asio::awaitable<void> Page::close() {
    beast::get_lowest_layer(ws_).expires_after(kAnswerTime);
    co_await ws_.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

}  // namespace kernel_tier
