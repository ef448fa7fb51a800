#include "hid_transport/device.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_state.hpp"
#include "hidapi_backend.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace hid_transport {
namespace {

using detail::closed_device_error;
using Report = std::array<std::uint8_t, report_size>;

// hidapi's convention for devices without numbered reports: report id 0 first.
constexpr std::size_t output_report_size = report_size + 1;

}  // namespace

boost::system::result<Device, HidError> Device::adopt(hid_device* hid) {
    detail::HidHandle handle(hid);
    try {
        auto state = std::make_unique<detail::DeviceState>();
        state->hid = std::move(handle);
        state->reader = std::thread(detail::run_reader, std::ref(*state));
        return Device(std::move(state));
    } catch (const std::system_error& e) {
        // Out of threads: the device cannot be served, but the process goes on.
        log().error("failed to spawn thread: {}", e.what());
        return HidError{fmt::format("failed to spawn thread: {}", e.what())};
    } catch (const std::bad_alloc&) {
        return HidError{"out of memory"};
    }
}

Device::Device(std::unique_ptr<detail::DeviceState> state) : state_(std::move(state)) {}

Device::Device(Device&& other) noexcept = default;

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Device::~Device() { close(); }

void Device::close() {
    // A moved-from Device has nothing to close.
    if (!state_) return;
    log().debug("dropping hid connection");
    // A reader thread waiting for a request wakes and ends; one inside a hidapi read ends
    // once that read returns.
    state_->requests.close();
    state_->reader.join();
    log().info("device read thread joined");
    state_.reset();  // the thread has gone: this closes the handle
}

Result<std::size_t> Device::write(std::span<const std::uint8_t> bytes) {
    if (!state_) return closed_device_error();
    for (std::size_t at = 0; at < bytes.size(); at += report_size) {
        auto chunk = bytes.subspan(at, std::min(report_size, bytes.size() - at));
        std::array<std::uint8_t, output_report_size> report{};
        std::copy(chunk.begin(), chunk.end(), report.begin() + 1);
        log().debug("Will write {}", report);
        std::lock_guard lock(state_->hid_lock);
        if (hid_write(state_->hid.get(), report.data(), report.size()) < 0)
            return Error{Error::Kind::other, "hidapi failed"};
        log().debug("Wrote: {}", chunk);
    }
    log().debug("Wrote total {}: {}", bytes.size(), bytes);
    return bytes.size();
}

Result<std::size_t> Device::discard_waiting(std::size_t most) {
    if (!state_) return closed_device_error();
    std::size_t discarded = 0;
    for (Report report; discarded < most; ++discarded) {
        const int count = detail::read_report(*state_, report, false);
        if (count < 0) return Error{Error::Kind::other, "hidapi failed"};
        if (count == 0) break;
        log().debug("Discarded {}", report);
    }
    return discarded;
}

bool Device::broken() const { return state_ && state_->requests.closed(); }

namespace {

// In the read's cancellation slot until the read completes: names the read for the reader
// thread, which gives it up at the end of its slice.
struct Abandon {
    detail::DeviceState* state;
    std::uint64_t id;

    void operator()(boost::asio::cancellation_type type) const {
        if (type != boost::asio::cancellation_type::none) state->abandoned.store(id, std::memory_order_release);
    }
};

}  // namespace

void Device::start_read(ReadRequest request) {
    if (!state_) return detail::complete(std::move(request), closed_device_error());
    request.id = ++state_->last_read;
    request.buffer = request.buffer.first(request.buffer.size() / report_size * report_size);
    // What the device has sent already is taken here, which spares the reader thread a
    // round trip; reports beyond the buffer stay with hidapi.
    while (request.done < request.buffer.size() &&
           detail::read_report(*state_, request.buffer.subspan(request.done, report_size), false) > 0)
        request.done += report_size;
    if (request.done == request.buffer.size()) return detail::complete(std::move(request), request.done);

    log().debug("Sending waker");
    auto slot = boost::asio::get_associated_cancellation_slot(request.handler);
    if (slot.is_connected()) slot.template emplace<Abandon>(state_.get(), request.id);
    if (auto unsent = state_->requests.push(std::move(request))) {
        // The reader thread has ended after a failed read: nobody takes requests any more.
        log().error("failed to send waker");
        detail::complete(std::move(*unsent), detail::reader_gone_error());
    }
}

namespace detail {

int read_report(DeviceState& state, std::span<std::uint8_t> report, bool wait) {
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    std::unique_lock lock(state.hid_lock);
    // The handle's blocking mode is left alone: a timeout of 0 reads without waiting.
    const int count = hid_read_timeout(state.hid.get(), report.data(), report.size(), wait ? read_slice_ms : 0);
    if (count < 0) {
        log().error("hidapi failed: {}", to_utf8(read_error(state.hid.get())).text);
        lock.unlock();
        state.requests.close();
    }
    return count;
}

void complete(ReadRequest request, Result<std::size_t> result) {
    if (result) {
        log().debug("Read data {}", request.buffer.first(*result));
        log().debug("returning {}", *result);
    }
    auto executor = std::move(request.executor);
    executor.execute([handler = std::move(request.handler), result = std::move(result)]() mutable {
        // Cleared on the owner's thread, where cancellations come from: none can name this
        // read once it has completed.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
    });
}

}  // namespace detail
}  // namespace hid_transport
