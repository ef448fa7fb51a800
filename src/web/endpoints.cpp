/*
 * Builds the two JSON replies; both pass through one encoder, so a document that fails to encode
 * is logged and answered with an empty 500.
 */
#include "web/endpoints.hpp"

#include <nlohmann/json.hpp>

#include "web/log.hpp"
#include "web/notify.hpp"
#include "web/status_page.hpp"

namespace korvel::web {
namespace {

http::Reply json_reply(const nlohmann::json& document) {
    try {
        // dump() throws by default when a string is not valid UTF-8.
        return http::Reply::with_body(200, "application/json", document.dump());
    } catch (const nlohmann::json::exception& e) {
        log().error("failed to encode JSON: {}", e.what());
        return http::Reply{500, {}, {}};
    }
}

}  // namespace

http::Reply show_info() { return json_reply({{"version", kVersion}}); }

boost::asio::awaitable<http::Reply> list_devices(usb::UsbDevices& devices, sync::NotifySender& notifier) {
    notify(notifier);
    auto records = co_await devices.devices();
    co_return json_reply({{"devices", records}});
}

}  // namespace korvel::web
