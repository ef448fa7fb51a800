#pragma once
// Serves a connection whose client speaks HTTP/2 from its first byte (prior knowledge):
// every stream goes to the same handler as an HTTP/1.1 request.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/handler.hpp"

namespace korvel::http {

// The bytes an HTTP/2 client sends before anything else.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it or the client runs out of time. The
// buffer holds the bytes read so far, the preface first.
boost::asio::awaitable<void> serve_http2(Connection& connection, const Handler& handler);

}  // namespace korvel::http
