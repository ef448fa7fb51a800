#pragma once
// Serves a connection whose client speaks HTTP/1.1: reads a request, asks the handler, writes
// the reply, until either side stops; a takeover that yields a session hands the socket over.
#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/handler.hpp"

namespace korvel::http {

// The clock runs for the first request's head already; its bytes so far are in the buffer.
boost::asio::awaitable<void> serve_http1(Connection& connection, const Handler& handler);

}  // namespace korvel::http
