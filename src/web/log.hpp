#pragma once
#include "logging/logging.hpp"

namespace korvel::web {

inline spdlog::logger& log() {
    static spdlog::logger& logger = logging::target("korvel_bridge::web");
    return logger;
}

}  // namespace korvel::web
