#pragma once
// What a Device and its reader thread share: the hidapi handle, the queue of read
// requests, and the one hidapi read both of them make.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <hidapi.h>

#include "hid_transport/device.hpp"
#include "thread_queue.hpp"

namespace hid_transport::detail {

struct CloseHid {
    void operator()(hid_device* hid) const { hid_close(hid); }
};
using HidHandle = std::unique_ptr<hid_device, CloseHid>;

// How long one hidapi read waits before the reader thread looks whether its read has been
// abandoned or the Device is going: the longest a cancellation or a close waits for a device
// that does not answer (its owner's button, say). Only a read in progress wakes this often.
inline constexpr int read_slice_ms = 50;

struct DeviceState {
    // One hidapi call on the device at a time: the reader thread holds it for a whole read.
    std::mutex hid_lock;
    // Declared before the thread: the handle is closed only after the thread has been joined.
    HidHandle hid;
    // Closed by the Device when it goes, and by a failed read: nothing more is read then.
    ThreadQueue<ReadRequest> requests;
    std::thread reader;
    // Set from the owner's thread: the read with this id is cancelled. Ids start at 1.
    std::atomic<std::uint64_t> abandoned{0};
    std::uint64_t last_read = 0;  // the owner's thread only
};

// One input report into `report` (64 bytes, zero-filled first): waiting for it at most a read
// slice, or taking only one already waiting. The count hidapi returned; a failure is logged with hidapi's
// text and closes the request queue, which ends the reader thread.
int read_report(DeviceState& state, std::span<std::uint8_t> report, bool wait);

// Hands the outcome of `request` to its handler, on the handler's executor.
void complete(ReadRequest request, Result<std::size_t> result);

inline Error closed_device_error() { return {Error::Kind::invalid_data, "Cannot poll a closed device"}; }
inline Error reader_gone_error() { return {Error::Kind::other, "Inner channel dead"}; }
inline Error abandoned_error() { return {Error::Kind::abandoned, "read abandoned"}; }

// The loop of the reader thread: one request at a time, read to its end or first failure.
void run_reader(DeviceState& state);

}  // namespace hid_transport::detail
