/*
 * Sources here call `log()` to reach the logger named "hid_transport".
 */
#pragma once
#include "logging/logging.hpp"

namespace hid_transport {

inline constexpr auto log = logging::logger<"hid_transport">;

}  // namespace hid_transport
