/*
 * Renders a TCP endpoint as text, bracketing an IPv6 address so that its own colons cannot be
 * mistaken for the port's separator.
 */
#pragma once
#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

namespace korvel::http {

// "127.0.0.1:8178", or "[::1]:52344" for IPv6.
inline std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace korvel::http
