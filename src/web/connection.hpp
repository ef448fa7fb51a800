#pragma once
// Serves one accepted connection until it ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/idle_connections.hpp"
#include "web/routes.hpp"

namespace korvel::web {

// While it waits for a request the connection is listed in `idle`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const RouteTree& routes,
                                              IdleConnections& idle);

}  // namespace korvel::web
