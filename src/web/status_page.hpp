#pragma once
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace korvel::web {

inline constexpr std::string_view kVersion = "1.5.0";

// "&", "<", ">", '"', "'" and "/" as HTML entities.
std::string html_escape(std::string_view text);

// The status page for the bridge listening on `addr` ("127.0.0.1:8178").
http::Reply status_page(std::string_view addr);

}  // namespace korvel::web
