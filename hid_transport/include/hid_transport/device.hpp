#pragma once
// An opened HID device usable from an asynchronous task: writes run synchronously on the
// calling thread; reads take what the device has already sent on the calling thread and
// leave the waiting to a reader thread of the device's own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hid_transport/error.hpp"

struct hid_device_;

namespace hid_transport {

inline constexpr std::size_t report_size = 64;

namespace detail {
struct DeviceState;
}

// A read handed from the caller to the reader thread, which completes it itself.
struct ReadRequest {
    boost::asio::any_completion_handler<void(Result<std::size_t>)> handler;
    // The handler's executor, never running it inside the call that completes the read, and
    // keeping its execution context from running out of work while the read is pending.
    boost::asio::any_completion_executor executor;
    std::span<std::uint8_t> buffer;  // whole reports only
    std::size_t done = 0;            // bytes of `buffer` read so far
    std::uint64_t id = 0;            // which read a cancellation names
};

class Device {
public:
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    // Stops and joins the reader thread, waiting for a hidapi read in progress to return
    // (at most a read slice), then closes the handle. Destroy the Device before the execution
    // context of any executor it has completed reads on: its reader thread posts to that
    // executor.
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

    // Fills `buffer` with as many input reports as it holds whole (buffer.size() / 64,
    // each zero-padded), reading nothing beyond them; completes with the bytes read. Reports
    // already waiting are taken on the calling thread, the rest by the reader thread in one
    // hand-off, stopping at the first failure. Completion signature
    // void(Result<std::size_t>); the handler runs on its associated executor (a plain
    // callback without one runs on the system executor), never inside this call. One read
    // at a time. Cancelled (any type, through the handler's cancellation slot), a read that
    // waits for the device completes within a read slice with an error of kind `abandoned`,
    // having read nothing more; reports it took before stay read.
    template <boost::asio::completion_token_for<void(Result<std::size_t>)> Token>
    auto async_read(std::span<std::uint8_t> buffer, Token&& token) {
        namespace execution = boost::asio::execution;
        return boost::asio::async_initiate<Token, void(Result<std::size_t>)>(
            [this](auto handler, std::span<std::uint8_t> buffer) {
                auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                    execution::blocking.never, execution::outstanding_work.tracked);
                start_read(ReadRequest{std::move(handler), std::move(executor), buffer});
            },
            token, buffer);
    }

    // `co_await device.read(buffer)`: async_read with asio::use_awaitable.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
        return async_read(buffer, boost::asio::use_awaitable);
    }

private:
    friend class HidContext;
    // Takes ownership of an opened handle (closing it on failure), left in hidapi's default
    // blocking mode, and starts the reader thread.
    static boost::system::result<Device, HidError> adopt(hid_device_* hid);
    explicit Device(std::unique_ptr<detail::DeviceState> state);

    void start_read(ReadRequest request);
    void close();

    // Empty once the Device has been moved from.
    std::unique_ptr<detail::DeviceState> state_;
};

}  // namespace hid_transport
