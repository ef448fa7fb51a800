#pragma once
#include "logging/logging.hpp"

namespace korvel::usb {

inline spdlog::logger& log() {
    static spdlog::logger& logger = logging::target("korvel_bridge::usb");
    return logger;
}

}  // namespace korvel::usb
