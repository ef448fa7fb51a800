#pragma once
// The socket route's handler: from the URL segment to a wallet taken for this connection.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"
#include "web/refusal.hpp"

namespace korvel::web {

// What the connection needs to relay once the WebSocket upgrade completes: the ends of
// the wallet's channels and a notify handle of the connection's own.
struct Upgrade {
    usb::Acquired device;
    sync::NotifySender notifier;
};

// Wakes the presence detector through the route's `notifier`; the connection keeps a
// handle of its own.
boost::asio::awaitable<boost::system::result<Upgrade, Refusal>> ws_upgrade(std::string_view segment,
                                                                           usb::UsbDevices devices,
                                                                           sync::NotifySender& notifier);

}  // namespace korvel::web
