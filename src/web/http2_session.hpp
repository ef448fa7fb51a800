#pragma once
// Serves one connection whose client speaks HTTP/2 from its first byte (prior knowledge):
// every stream goes through the same route tree as an HTTP/1.1 request.
#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/idle_connections.hpp"
#include "web/routes.hpp"

namespace korvel::web {

// The bytes an HTTP/2 client sends before anything else.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it or the client misses a time-out.
// `received` holds the bytes already read from the socket, the preface first; `opened` is
// when the connection was accepted. While no stream is being answered the connection
// waits in `idle`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
                                         const RouteTree& routes, IdleConnections& idle,
                                         std::chrono::steady_clock::time_point opened,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer);

}  // namespace korvel::web
