/*
 * Declares the hand-written parser that fuzzing compares against.
 */
#pragma once
#include <optional>
#include <string_view>

#include "web/uri_reference.hpp"

namespace oracle {

// The result's views point into text, which must outlive them.
std::optional<korvel::web::UriReference> parse_uri_reference(std::string_view text);

}  // namespace oracle
