#pragma once
// The WebSocket relay: once the upgrade is accepted, each binary message from the page
// goes to the wallet's device loop and each of its answers back to the page.
#include <memory>

#include "http/handler.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {

// The session a socket request becomes once its wallet is taken: it completes the upgrade
// and relays until both sides are done, one coroutine owning the stream and running the
// reading and the writing side together.
std::unique_ptr<http::Session> relay(Upgrade upgrade);

}  // namespace korvel::web
