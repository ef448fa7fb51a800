/*
 * Names the library's logger once, so its records share one target.
 */
#pragma once
#include "logging/logging.hpp"

namespace u2f_hid {

inline constexpr auto log = logging::logger<"u2f_hid">;

}  // namespace u2f_hid
