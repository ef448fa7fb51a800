#pragma once
// The socket route's handler: from the URL segment to a wallet taken for this connection.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "usb/directory.hpp"
#include "web/refusal.hpp"

namespace korvel::web {

// What the connection needs to relay once the WebSocket upgrade completes: the acquisition's
// wallet, as the directory gave it, and the page's interest, renewed by each of its messages.
struct Upgrade {
    usb::Acquired device;
    usb::Interest interest;
};

// The page's interest is taken before the acquisition, and kept for the relay.
boost::asio::awaitable<boost::system::result<Upgrade, Refusal>> ws_upgrade(std::string_view segment,
                                                                           usb::Directory& directory);

}  // namespace korvel::web
