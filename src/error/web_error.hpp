#pragma once
// The bridge's own reasons to refuse a request; `handle_rejection` maps each to its reply.
#include <string_view>

#include <fmt/format.h>

namespace korvel::error {

enum class WebError {
    NonLocalIp,          // the peer is not a loopback address, or the Origin is not allowed
    NoSuchDevice,        // the wallet named in the socket URL cannot be given to this connection
    InvalidVirtualHost,  // the Host header names a host other than the loopback names
};

// The variant's name, for logs and test output.
constexpr std::string_view to_string(WebError e) {
    switch (e) {
        case WebError::NonLocalIp: return "NonLocalIp";
        case WebError::NoSuchDevice: return "NoSuchDevice";
        case WebError::InvalidVirtualHost: return "InvalidVirtualHost";
    }
    return "WebError(?)";  // only reachable through a cast of an out-of-range value
}

}  // namespace korvel::error

template <>
struct fmt::formatter<korvel::error::WebError> : fmt::formatter<std::string_view> {
    auto format(korvel::error::WebError e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvel::error::to_string(e), ctx);
    }
};
