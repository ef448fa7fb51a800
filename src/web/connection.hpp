#pragma once
// Serves one accepted connection until it ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/routes.hpp"

namespace korvel::web {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const RouteTree& routes);

}  // namespace korvel::web
