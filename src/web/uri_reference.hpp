#pragma once
// Header values read as an HTTP request target (RFC 9112 section 3.2, with the authority
// grammar of RFC 3986, parsed by Boost.URL): the parts the guards look at, as views into the
// header text.
#include <optional>
#include <string_view>

namespace korvel::web {

struct UriReference {
    // Only the absolute form has a scheme; it is kept as sent (case included).
    std::optional<std::string_view> scheme;
    // The authority's host without user information and port, as sent; an IP literal
    // keeps its brackets. None when there is no authority or its host is empty.
    std::optional<std::string_view> host;
};

// Accepts, in this order of precedence: "*"; an absolute path with an optional query
// ("/x?y"); an absolute URI whose scheme is followed by "://" and an authority
// ("http://localhost:3000/x"); an authority alone ("localhost:8178", "[::1]", "null"),
// which needs a non-empty host. Anything else, blanks and bytes outside the URI
// character set included, is none.
std::optional<UriReference> parse_uri_reference(std::string_view text);

}  // namespace korvel::web
