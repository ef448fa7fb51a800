#pragma once
// The request guards of the route tree: the peer must be a loopback address, the Host
// header must name a loopback host, and an Origin header must name a browser extension,
// a loopback page or an allowed web domain. Each refuses with the reason as a value.
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "http/reply.hpp"
#include "web/refusal.hpp"

namespace korvel::web {

// Passes 127.0.0.0/8 and ::1 only (an IPv4-mapped ::ffff:127.x is refused); refuses an
// unknown peer. Logs each accepted client at info level.
boost::system::result<void, Refusal> peer_guard(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// `host_header` is the raw Host value. Passes the hosts "localhost" and "127.0.0.1"
// (exactly, with any port or none); refuses a missing or unparsable value as a header
// refusal and any other host with InvalidVirtualHost.
boost::system::result<void, Refusal> host_guard(std::optional<std::string_view> host_header);

// `origin_header` is the raw Origin value. Passes no Origin, the extension schemes
// "chrome-extension" and "moz-extension", the loopback hosts and ALLOWED_WEB_DOMAINS;
// refuses an unparsable value as a header refusal and any other origin with NonLocalIp.
boost::system::result<void, Refusal> origin_guard(std::optional<std::string_view> origin_header);

// Lets the requesting page read a JSON reply: copies the Origin into
// "Access-Control-Allow-Origin" and adds "Vary: Origin". Without an Origin the reply is
// left as it is.
void add_origin(http::Reply& reply, std::optional<std::string_view> origin_header);

}  // namespace korvel::web
