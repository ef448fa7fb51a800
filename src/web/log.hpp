/*
 * Names the log target that the web code reaches through `log()`.
 */
#pragma once
#include "logging/logging.hpp"

namespace korvel::web {

inline constexpr auto log = logging::logger<"korvel_bridge::web">;

}  // namespace korvel::web
