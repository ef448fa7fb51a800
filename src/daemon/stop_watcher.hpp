#pragma once
// The hook through which the program's environment may ask it to stop.
#include <boost/asio/awaitable.hpp>

namespace korvel::daemon {

// Finishes when the environment asks the bridge to stop. Unix has no such request:
// there it never finishes and never wakes the loop (it can still be cancelled).
boost::asio::awaitable<void> start();

}  // namespace korvel::daemon
