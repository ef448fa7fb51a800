#pragma once
#include <spdlog/logger.h>

#include "logging/logging.hpp"

namespace hid_transport {

inline spdlog::logger& log() {
    static spdlog::logger& l = logging::target("hid_transport");
    return l;
}

}  // namespace hid_transport
