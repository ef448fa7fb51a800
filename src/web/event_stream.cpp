#include "web/event_stream.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace korvel::web {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

// Well inside the minute after which proxies and browsers commonly drop a silent connection.
constexpr auto kKeepAlive = std::chrono::seconds(25);

class DeviceEventStream final : public http::StreamedBody {
public:
    DeviceEventStream(usb::UsbDevices devices, usb::PresenceWatch watch, http::StreamPlaces::Place place)
        : devices_(std::move(devices)), watch_(std::move(watch)), place_(std::move(place)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer quiet(co_await asio::this_coro::executor, kKeepAlive);
        // Changes that come while a piece is being sent are taken together, as the state
        // they leave: a page that reads slowly gets fewer events, never a queue of them.
        auto woken = co_await (devices_.changed_since(version_) || quiet.async_wait(asio::use_awaitable));
        if (woken.index() == 1) co_return std::string(": keep-alive\n\n");
        const auto& snapshot = std::get<0>(woken);
        version_ = snapshot.version;
        co_return device_event(snapshot);
    }

private:
    usb::UsbDevices devices_;
    usb::PresenceWatch watch_;
    http::StreamPlaces::Place place_;
    std::uint64_t version_ = 0;  // of the last event sent; none is 0
};

}  // namespace

std::string device_event(const usb::DeviceSnapshot& snapshot) {
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : snapshot.devices)
        devices.push_back({{"path", d.path}, {"product", d.product}, {"held", d.held}});
    const nlohmann::ordered_json document = {{"devices", std::move(devices)}};
    // Product strings are UTF-8 already; should one not be, it is mended rather than the event lost.
    return fmt::format("id: {}\nevent: devices\ndata: {}\n\n", snapshot.version,
                       document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::unique_ptr<http::StreamedBody> event_stream(usb::UsbDevices devices, usb::PresenceWatch watch,
                                                 http::StreamPlaces::Place place) {
    return std::make_unique<DeviceEventStream>(std::move(devices), std::move(watch), std::move(place));
}

}  // namespace korvel::web
