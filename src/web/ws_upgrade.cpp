#include "web/ws_upgrade.hpp"

#include "usb/device_path.hpp"
#include "web/log.hpp"
#include "web/notify.hpp"

namespace korvel::web {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int hi = hex_value(segment[i + 1]);
            int lo = hex_value(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(segment[i]);
    }
    return out;
}

boost::asio::awaitable<boost::system::result<Upgrade, Refusal>> ws_upgrade(std::string_view segment,
                                                                           usb::UsbDevices devices,
                                                                           sync::NotifySender& notifier) {
    std::string path = percent_decode(segment);
    if (auto error = usb::utf8_error(path)) {
        log().error("Failed to decode string: {}", *error);
        co_return error::WebError::NoSuchDevice;
    }
    notify(notifier);
    auto acquisition = co_await devices.acquire_device(std::move(path));
    // Not registered and failed to open are one answer to the page.
    if (auto* acquired = std::get_if<usb::Acquired>(&acquisition)) co_return Upgrade{std::move(*acquired), notifier};
    co_return error::WebError::NoSuchDevice;
}

}  // namespace korvel::web
