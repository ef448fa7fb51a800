#include "web/endpoints.hpp"

#include <nlohmann/json.hpp>

#include "web/device_json.hpp"
#include "web/log.hpp"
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

http::Reply list_devices(usb::Directory& directory) {
    (void)directory.interest();  // taken and given up at once: a request wakes a polling detector, no more
    return json_reply(device_list(directory.snapshot()));
}

}  // namespace korvel::web
