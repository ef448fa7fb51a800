#pragma once
#include <spdlog/logger.h>

#include "logging/logging.hpp"

namespace u2f_hid {

inline spdlog::logger& log() {
    static spdlog::logger& l = logging::target("u2f_hid");
    return l;
}

}  // namespace u2f_hid
