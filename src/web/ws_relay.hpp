#pragma once
// The WebSocket relay: once the upgrade is accepted, each binary message from the page
// goes to the wallet's device loop and each of its answers back to the page.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "web/ws_upgrade.hpp"

namespace korvel::web {

// Completes the upgrade of `request` on `stream` and relays until both sides are done:
// one coroutine owns the stream and runs the reading and the writing side together.
boost::asio::awaitable<void> serve_websocket(boost::beast::tcp_stream stream,
                                             boost::beast::http::request<boost::beast::http::empty_body> request,
                                             Upgrade upgrade);

}  // namespace korvel::web
