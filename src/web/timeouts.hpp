#pragma once
// How long the bridge waits for an HTTP client, in one place. A WebSocket keeps the
// WebSocket layer's own time-outs; a page waiting for a wallet has none.
#include <chrono>

namespace korvel::web::timeouts {

using namespace std::chrono_literals;

// From a request's first byte to the end of its head. For a new connection, from its
// opening, which covers telling HTTP/1.1 from HTTP/2.
inline constexpr auto request_head = 10s;
// From the end of a request's head to the end of its body; over HTTP/2, of its stream.
inline constexpr auto request_body = 10s;
// A kept-alive connection that sends no byte of a next request for this long is closed.
inline constexpr auto keep_alive = 60s;
// An HTTP/2 connection with no open stream for this long is sent GOAWAY.
inline constexpr auto http2_idle = 60s;
// From an HTTP/2 connection's opening to its client's preface and first SETTINGS.
inline constexpr auto http2_settings = 10s;
// A reply, or a part of one, that the client does not take within this long ends the connection.
inline constexpr auto reply_write = 10s;
// After refusing an unreadable request, what the client still sends is dropped for this
// long before the connection closes.
inline constexpr auto lingering_close = 1s;

}  // namespace korvel::web::timeouts
