#pragma once
// The two JSON endpoints. Their replies get cross-origin headers from the route tree.
#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::web {

http::Reply show_info();

// Wakes the presence detector, then lists what the registry holds now.
boost::asio::awaitable<http::Reply> list_devices(usb::UsbDevices& devices, sync::NotifySender& notifier);

}  // namespace korvel::web
