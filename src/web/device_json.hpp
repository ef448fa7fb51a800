#pragma once
// The wallets as pages read them, rendered from one snapshot of the device directory: the
// device list of `GET /api/v1/devices` and the data of each event of `GET /api/v1/events`.
#include <string>

#include <nlohmann/json.hpp>

#include "usb/directory.hpp"

namespace korvel::web {

// {"devices":[{"path":…,"product":…}]}: the path percent-encoded, nothing more, as pages and
// tools have always read it.
nlohmann::json device_list(const usb::Snapshot& snapshot);

// One line: {"devices":[{"path","product","held","vendor_id","product_id","serial_number",
// "session","open_error"}],"presence":"udev"|"polling"}, the members in that order.
std::string event_data(const usb::Snapshot& snapshot);

}  // namespace korvel::web
