// Platforms whose device events are not followed yet: presence polls there.
#include "usb/device_events.hpp"

namespace korvel::usb {

DeviceEventSource open_device_events(const boost::asio::any_io_executor&) {
    return std::string("no device events on this platform");
}

}  // namespace korvel::usb
