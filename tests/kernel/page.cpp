#include "page.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
        tcp::socket probe(co_await asio::this_coro::executor);
        auto [ec] = co_await probe.async_connect(kBridge, use_tuple);
        if (!ec) co_return;
        if (Clock::now() > deadline) throw Failure("the bridge does not listen on 127.0.0.1:8178: " + ec.message());
        co_await pause(50ms);
    }
}

asio::awaitable<http::response<http::string_body>> get(const std::string& target, const std::string& origin) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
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

asio::awaitable<DeviceList> listed() {
    auto response = co_await get("/api/v1/devices");
    if (response.result() != http::status::ok)
        throw Failure("the device list answered " + std::to_string(response.result_int()));
    const auto body = nlohmann::json::parse(response.body());
    DeviceList out;
    for (const auto& d : body.at("devices"))
        out.emplace_back(d.at("path").get<std::string>(), d.at("product").get<std::string>());
    co_return out;
}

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
    page.ws_.binary(true);
    co_return page;
}

asio::awaitable<void> Page::send(const Bytes& frame) {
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

asio::awaitable<Bytes> Page::exchange(const Bytes& frame) {
    co_await send(frame);
    co_return co_await receive();
}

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
