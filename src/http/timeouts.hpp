#pragma once
// How long the bridge waits for an HTTP client, in one place; the client clock alone reads
// these. A WebSocket keeps the WebSocket layer's own time-outs; a page waiting for a wallet
// has none.
#include <chrono>

namespace korvel::http::timeouts {

using namespace std::chrono_literals;

// From a request's first byte to the end of its head. For a new connection, from its
// opening, which covers telling HTTP/1.1 from HTTP/2 and, over HTTP/2, the client's
// preface and first SETTINGS.
inline constexpr auto request_head = 10s;
// From the end of a request's head to the end of its body; over HTTP/2, of its stream.
inline constexpr auto request_body = 10s;
// A connection whose client has no request under way for this long is closed: over
// HTTP/1.1 one kept alive without a byte of a next request, over HTTP/2 one without an
// open stream, after GOAWAY.
inline constexpr auto keep_alive = 60s;
// A reply, or a part of one, that the client does not take within this long ends the connection.
inline constexpr auto reply_write = 10s;
// After refusing an unreadable request, what the client still sends is dropped for this
// long before the connection closes.
inline constexpr auto lingering_close = 1s;

}  // namespace korvel::http::timeouts
