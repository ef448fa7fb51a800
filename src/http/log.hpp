#pragma once
#include "logging/logging.hpp"

namespace korvel::http {

// The server's connections log as the web front, the target that log filters name.
inline constexpr auto log = logging::logger<"korvel_bridge::web">;

}  // namespace korvel::http
