/*
 * Defines the one logger that the USB code shares.
 */
#pragma once
#include "logging/logging.hpp"

namespace korvel::usb {

inline constexpr auto log = logging::logger<"korvel_bridge::usb">;

}  // namespace korvel::usb
