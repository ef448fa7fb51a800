#pragma once
#include "logging/logging.hpp"

namespace korvel::http {

// The server's connections log as the web front, the target that log filters name.
inline constexpr auto log = logging::logger<"korvel_bridge::web">;
// The listener, the accept loop and the admission log as the server.
inline constexpr auto server_log = logging::logger<"korvel_bridge::web::server">;

}  // namespace korvel::http
