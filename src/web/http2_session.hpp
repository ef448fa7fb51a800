#pragma once
// Serves one connection whose client speaks HTTP/2 from its first byte (prior knowledge):
// every stream goes through the same route tree as an HTTP/1.1 request.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/routes.hpp"

namespace korvel::web {

// The bytes an HTTP/2 client sends before anything else.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it. `received` holds the bytes already read
// from the socket, the preface first.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
                                         const RouteTree& routes, std::optional<boost::asio::ip::tcp::endpoint> peer);

}  // namespace korvel::web
