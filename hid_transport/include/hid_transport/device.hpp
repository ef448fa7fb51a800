#pragma once
// An opened HID device usable from an asynchronous task: writes run synchronously on the
// calling thread, reads are performed by a reader thread of the device's own, one
// 64-byte input report per read request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hidapi.h>

#include "hid_transport/detail/read_operation.hpp"
#include "hid_transport/error.hpp"

namespace hid_transport {

inline constexpr std::size_t report_size = 64;

class Device {
public:
    // Takes ownership of an opened handle (not null), left in hidapi's default blocking
    // mode, and starts the reader thread. Destruction stops and joins that thread, waiting
    // for a hidapi read in progress to return, then closes the handle (hid_close).
    // Destroy the Device before the execution context of any executor it has completed
    // reads on: its reader thread posts to that executor.
    explicit Device(hid_device* hid);
    Device(Device&& other) noexcept = default;
    Device& operator=(Device&& other) noexcept;
    ~Device();

    // Writes `bytes` as consecutive 64-byte chunks, each as one 65-byte output report
    // (report id 0, the chunk, zero padding); completes with the number of bytes.
    // Call it only while no read is pending: the reader thread holds the device for the
    // whole of a read.
    Result<std::size_t> write(std::span<const std::uint8_t> bytes);

    // Reads and drops, without waiting, up to `most` input reports that are already waiting
    // (an earlier answer's tail, or reports nobody asked for); returns how many. Call it only
    // while no read is pending.
    Result<std::size_t> discard_waiting(std::size_t most);

    // A hidapi read has failed: the reader thread has ended and every later read fails.
    bool broken() const;

    // Reads from one input report into `buffer`: n bytes, 0 < n <= min(size, 64), all from
    // one report; the rest of a report that did not fit is handed out by the next reads
    // before the device is asked for another. An empty buffer completes with 0 once a
    // report is at hand, and keeps the report. Completion signature
    // void(Result<std::size_t>); the handler runs on its associated executor (a plain
    // callback without one runs on the system executor). One read at a time.
    template <boost::asio::completion_token_for<void(Result<std::size_t>)> Token>
    auto async_read(std::span<std::uint8_t> buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(Result<std::size_t>)>(
            [](auto handler, std::shared_ptr<detail::DeviceInner> inner, std::span<std::uint8_t> buffer) {
                using Op = detail::ReadOperationFor<decltype(handler)>;
                detail::wake(std::make_unique<Op>(std::move(handler), std::move(inner), buffer));
            },
            token, inner_, buffer);
    }

    // `co_await device.read(buffer)`: async_read with asio::use_awaitable.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
        return async_read(buffer, boost::asio::use_awaitable);
    }

private:
    void close();

    // Empty once the Device has been moved from.
    std::shared_ptr<detail::DeviceInner> inner_;
};

}  // namespace hid_transport
