#pragma once
// Keeps the registry in step with the bus: idle until notified, then a refresh every
// 200 ms while a wallet is attached and for a little over 5 s after the last is gone.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::usb {

// Returns only with an error: a failed enumeration or a wall clock that went back.
boost::asio::awaitable<std::string> presence_detector(UsbDevices devices, sync::NotifyReceiver notified);

}  // namespace korvel::usb
