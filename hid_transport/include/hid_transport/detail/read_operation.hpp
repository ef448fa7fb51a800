#pragma once
// One pending read of a Device, with the caller's completion handler type-erased so that
// the reader thread can carry it as a request and wake the read when a report is in.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "hid_transport/error.hpp"

namespace hid_transport::detail {

class DeviceInner;
class ReadOperation;
using ReadOperationPtr = std::unique_ptr<ReadOperation>;

// Takes a read one step on, on the caller's executor: completes it with what is at hand,
// or hands it to the reader thread, which wakes it again once it has read a report.
void resume(ReadOperationPtr op);

class ReadOperation {
public:
    // `device` is empty for a read on a closed Device.
    ReadOperation(std::shared_ptr<DeviceInner> device, std::span<std::uint8_t> buffer)
        : device_(std::move(device)), buffer_(buffer) {}
    ReadOperation(const ReadOperation&) = delete;
    ReadOperation& operator=(const ReadOperation&) = delete;
    virtual ~ReadOperation() = default;

    const std::shared_ptr<DeviceInner>& device() const { return device_; }
    std::span<std::uint8_t> buffer() const { return buffer_; }

    // Queues resume(self) on the caller's executor; `self` owns this operation.
    virtual void post_resume(ReadOperationPtr self) = 0;
    // Destroys the operation, then calls the handler with `result`; only on the
    // caller's executor (from resume), never inside the initiating call.
    virtual void complete(ReadOperationPtr self, Result<std::size_t> result) = 0;

private:
    // Shared so that a read woken after the Device's destruction still finds its state.
    std::shared_ptr<DeviceInner> device_;
    std::span<std::uint8_t> buffer_;
};

template <typename Handler>
class ReadOperationFor final : public ReadOperation {
public:
    ReadOperationFor(Handler handler, std::shared_ptr<DeviceInner> device, std::span<std::uint8_t> buffer)
        : ReadOperation(std::move(device), buffer),
          handler_(std::move(handler)),
          work_(boost::asio::get_associated_executor(handler_)) {}

    void post_resume(ReadOperationPtr self) override {
        boost::asio::post(work_.get_executor(), [self = std::move(self)]() mutable { resume(std::move(self)); });
    }

    void complete(ReadOperationPtr self, Result<std::size_t> result) override {
        // Free the operation before the handler runs, so that the handler may start the
        // next read (or destroy the Device) without this one still around.
        auto handler = std::move(handler_);
        auto work = std::move(work_);
        self.reset();
        std::move(handler)(std::move(result));
    }

private:
    Handler handler_;
    // Keeps the caller's executor running while the read is pending.
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Lets the read go on, on the caller's executor: its first step, and each wake-up by
// the reader thread.
inline void wake(ReadOperationPtr op) {
    ReadOperation& woken = *op;
    woken.post_resume(std::move(op));
}

}  // namespace hid_transport::detail
