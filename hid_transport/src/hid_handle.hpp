#pragma once
// The opened hidapi device, shared by a Device and its reader thread and closed when the
// last of them lets go.
#include <mutex>

#include <hidapi.h>

namespace hid_transport {

struct HidHandle {
    explicit HidHandle(hid_device* handle) : device(handle) {}
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;
    ~HidHandle() { hid_close(device); }

    // One hidapi call on the device at a time: a write waits for a blocked read.
    std::mutex lock;
    hid_device* const device;
};

}  // namespace hid_transport
