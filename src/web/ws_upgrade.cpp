#include "web/ws_upgrade.hpp"

#include "usb/device_path.hpp"
#include "web/log.hpp"
#include "web/percent_encoding.hpp"

namespace korvel::web {

boost::asio::awaitable<boost::system::result<Upgrade, Refusal>> ws_upgrade(std::string_view segment,
                                                                           usb::Directory& directory) {
    std::string path = percent_decode(segment);
    if (auto error = usb::utf8_error(path)) {
        log().error("Failed to decode string: {}", *error);
        co_return error::WebError::NoSuchDevice;
    }
    auto interest = directory.interest();
    auto acquisition = co_await directory.acquire_device(std::move(path));
    // Not registered, failed to open and overtaken by a newer takeover are one answer to the page.
    if (auto* acquired = std::get_if<usb::Acquired>(&acquisition))
        co_return Upgrade{std::move(*acquired), std::move(interest)};
    co_return error::WebError::NoSuchDevice;
}

}  // namespace korvel::web
