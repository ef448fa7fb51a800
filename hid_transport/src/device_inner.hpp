#pragma once
// The state of one open device: the reader thread with its two channels, the HID handle
// shared with it, and the report being handed out in parts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <hidapi.h>

#include "channel.hpp"
#include "hid_handle.hpp"
#include "hid_transport/detail/read_operation.hpp"
#include "hid_transport/error.hpp"
#include "report.hpp"

namespace hid_transport::detail {

inline Error closed_device_error() { return {Error::Kind::invalid_data, "Cannot poll a closed device"}; }

class DeviceInner {
public:
    // Starts the reader thread, which waits for its first request at once.
    explicit DeviceInner(hid_device* hid);
    DeviceInner(const DeviceInner&) = delete;
    DeviceInner& operator=(const DeviceInner&) = delete;

    Result<std::size_t> write(std::span<const std::uint8_t> bytes);

    Result<std::size_t> discard_waiting(std::size_t most);
    bool broken();

    // One step of `op`: its result when it can complete now; none when `op` has gone to the
    // reader thread as a request.
    std::optional<Result<std::size_t>> poll(ReadOperationPtr& op);

    // Stops and joins the reader thread, then closes the HID handle. A read still in
    // flight completes later from what the thread left behind.
    void close();

private:
    DeviceInner(std::shared_ptr<HidHandle> hid,
                std::pair<Sender<ReadOperationPtr>, Receiver<ReadOperationPtr>> requests,
                std::pair<Sender<ReaderReply>, Receiver<ReaderReply>> replies);

    Result<std::size_t> hand_out_leftover(std::span<std::uint8_t> buffer);
    Result<std::size_t> hand_out(const Report& report, std::span<std::uint8_t> buffer);

    // The state lock: a read woken on one worker thread may meet close() on another.
    std::mutex state_;
    std::shared_ptr<HidHandle> hid_;
    std::optional<Sender<ReadOperationPtr>> requests_;  // none once closed
    Receiver<ReaderReply> replies_;
    std::thread reader_;
    // A request has gone to the reader thread and its reply is not yet taken.
    bool request_outstanding_ = false;
    // A report of which only the first `leftover_offset_` bytes have been handed out.
    std::optional<Report> leftover_;
    std::size_t leftover_offset_ = 0;
};

}  // namespace hid_transport::detail
