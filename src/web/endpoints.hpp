#pragma once
// The two JSON endpoints. Their replies get cross-origin headers from the route tree.
#include <boost/asio/awaitable.hpp>

#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"
#include "web/reply.hpp"

namespace korvel::web {

Reply show_info();

// Wakes the presence detector, then lists what the registry holds now.
boost::asio::awaitable<Reply> list_devices(usb::UsbDevices& devices, sync::NotifySender& notifier);

}  // namespace korvel::web
