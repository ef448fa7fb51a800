#include "web/event_stream.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/device_json.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

// Well inside the minute after which proxies and browsers commonly drop a silent connection.
constexpr auto kKeepAlive = std::chrono::seconds(25);

class DeviceEventStream final : public http::StreamedBody {
public:
    DeviceEventStream(usb::Directory& directory, usb::Interest interest, http::StreamPlaces::Place place)
        : directory_(directory), interest_(std::move(interest)), place_(std::move(place)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer quiet(co_await asio::this_coro::executor, kKeepAlive);
        // Changes that come while a piece is being sent are taken together, as the state
        // they leave: a page that reads slowly gets fewer events, never a queue of them.
        auto woken = co_await (directory_.changed_since(version_) || quiet.async_wait(asio::use_awaitable));
        if (woken.index() == 1) co_return std::string(": keep-alive\n\n");
        const auto& snapshot = std::get<0>(woken);
        version_ = snapshot.version;
        co_return device_event(snapshot);
    }

private:
    usb::Directory& directory_;
    usb::Interest interest_;
    http::StreamPlaces::Place place_;
    std::uint64_t version_ = 0;  // of the last event sent; none is 0
};

}  // namespace

std::string device_event(const usb::Snapshot& snapshot) {
    return fmt::format("id: {}\nevent: devices\ndata: {}\n\n", snapshot.version, event_data(snapshot));
}

std::unique_ptr<http::StreamedBody> event_stream(usb::Directory& directory, usb::Interest interest,
                                                 http::StreamPlaces::Place place) {
    return std::make_unique<DeviceEventStream>(directory, std::move(interest), std::move(place));
}

}  // namespace korvel::web
