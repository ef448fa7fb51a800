#pragma once
// The system's word that a HID device came or went, so that presence needs no polling. One
// source per platform (device_events_*.cpp); where there is none, presence polls.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

namespace korvel::usb {

class DeviceEvents {
public:
    virtual ~DeviceEvents() = default;

    // What the source is, for the start-up record.
    virtual std::string describe() const = 0;

    // Waits until at least one HID device has been added or removed since the last call (or
    // the source may have missed events); a burst of events counts once. An error means the
    // source has failed for good. Cancellable.
    virtual boost::asio::awaitable<boost::system::result<void, std::string>> changed() = 0;
};

// A source, or why there is none.
using DeviceEventSource = boost::system::result<std::unique_ptr<DeviceEvents>, std::string>;

// The platform's source, watched on `executor` and used only from it.
DeviceEventSource open_device_events(const boost::asio::any_io_executor& executor);

}  // namespace korvel::usb
