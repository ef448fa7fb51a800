#pragma once
// The HID library, initialised once, the device list of its last enumeration, and the
// opening of a listed device as a Device.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "hid_transport/device.hpp"
#include "hid_transport/error.hpp"

namespace hid_transport {

// One enumerated HID device, converted from hidapi's record.
struct HidDeviceInfo {
    std::string path;  // raw bytes, not yet known to be UTF-8
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    int interface_number = -1;
    std::optional<std::string> product;  // UTF-8; none when absent or not valid Unicode
    // UTF-8, what is no Unicode scalar value made U+FFFD; none when the library gives none.
    std::optional<std::string> serial_number;
    std::uint16_t release_number = 0;  // binary-coded decimal, as USB gives it
};

class HidContext {
public:
    // Initialises the HID library and enumerates once.
    static boost::system::result<HidContext, HidError> create();

    // Enumerates every HID device and keeps the list; on failure the old list stays.
    boost::system::result<void, HidError> enumerate();

    const std::vector<HidDeviceInfo>& devices() const { return devices_; }

    // Opens the device at `path` (NUL-terminated; it must hold no other NUL byte) and
    // starts its reader thread. Fails with hidapi's text, or when no thread can be started.
    boost::system::result<Device, HidError> open(const std::string& path);

private:
    HidContext() = default;
    std::vector<HidDeviceInfo> devices_;
};

}  // namespace hid_transport
