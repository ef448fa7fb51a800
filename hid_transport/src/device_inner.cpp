#include "device_inner.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include <fmt/ranges.h>

#include "log.hpp"
#include "reader_thread.hpp"

namespace hid_transport::detail {
namespace {

// hidapi's convention for devices without numbered reports: report id 0 first.
constexpr std::size_t output_report_size = report_size + 1;

}  // namespace

DeviceInner::DeviceInner(hid_device* hid)
    : DeviceInner(std::make_shared<HidHandle>(hid), make_channel<ReadOperationPtr>(),
                  make_channel<ReaderReply>()) {}

DeviceInner::DeviceInner(std::shared_ptr<HidHandle> hid,
                         std::pair<Sender<ReadOperationPtr>, Receiver<ReadOperationPtr>> requests,
                         std::pair<Sender<ReaderReply>, Receiver<ReaderReply>> replies)
    : hid_(std::move(hid)), requests_(std::move(requests.first)), replies_(std::move(replies.second)) {
    try {
        reader_ = std::thread(run_reader, std::move(requests.second), std::move(replies.first), hid_);
    } catch (const std::system_error&) {
        log().critical("failed to spawn thread");
        std::terminate();
    }
}

Result<std::size_t> DeviceInner::write(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += report_size) {
        auto chunk = bytes.subspan(at, std::min(report_size, bytes.size() - at));
        std::array<std::uint8_t, output_report_size> report{};
        std::copy(chunk.begin(), chunk.end(), report.begin() + 1);
        log().debug("Will write {}", report);
        std::lock_guard lock(hid_->lock);
        if (hid_write(hid_->device, report.data(), report.size()) < 0) {
            return Error{Error::Kind::other, "hidapi failed"};
        }
        log().debug("Wrote: {}", chunk);
    }
    log().debug("Wrote total {}: {}", bytes.size(), bytes);
    return bytes.size();
}

Result<std::size_t> DeviceInner::discard_waiting(std::size_t most) {
    std::lock_guard state(state_);
    std::lock_guard lock(hid_->lock);
    std::size_t discarded = 0;
    for (Report report{}; discarded < most; ++discarded, report = {}) {
        // A timeout of 0 reads without waiting and leaves the handle's blocking mode alone.
        int count = hid_read_timeout(hid_->device, report.data(), report.size(), 0);
        if (count < 0) return Error{Error::Kind::other, "hidapi failed"};
        if (count == 0) break;
        log().debug("Discarded {}", report);
    }
    return discarded;
}

bool DeviceInner::broken() {
    std::lock_guard lock(state_);
    return !request_outstanding_ && replies_.try_receive().closed;
}

std::optional<Result<std::size_t>> DeviceInner::poll(ReadOperationPtr& op) {
    std::lock_guard lock(state_);
    auto buffer = op->buffer();
    // The rest of a report goes out before the device is asked for another.
    if (leftover_) return hand_out_leftover(buffer);
    if (request_outstanding_) {
        // Woken by the reader thread: its reply, or the end of its replies, is in.
        auto reply = replies_.try_receive();
        request_outstanding_ = false;
        if (reply.item && *reply.item) return hand_out(**reply.item, buffer);
        if (reply.closed) return Error{Error::Kind::other, "Inner channel dead"};
        // hidapi returned no bytes: that request is used up, so ask anew rather than wait
        // for a wake-up that will not come.
    }
    log().debug("Sending waker");
    if (!requests_) return Error{Error::Kind::invalid_data, "Failed internal send"};
    auto unsent = requests_->send(std::move(op));
    if (!unsent) {
        request_outstanding_ = true;
        return std::nullopt;
    }
    op = std::move(*unsent);
    // The reader thread has ended, and it ends its replies before it stops taking
    // requests: nothing will come.
    log().error("failed to send waker");
    return Error{Error::Kind::other, "Inner channel dead"};
}

Result<std::size_t> DeviceInner::hand_out_leftover(std::span<std::uint8_t> buffer) {
    std::size_t n = std::min(buffer.size(), report_size - leftover_offset_);
    std::copy_n(leftover_->begin() + leftover_offset_, n, buffer.begin());
    leftover_offset_ += n;
    if (leftover_offset_ == report_size) leftover_.reset();
    return n;
}

Result<std::size_t> DeviceInner::hand_out(const Report& report, std::span<std::uint8_t> buffer) {
    log().debug("Read data {}", report);
    std::size_t n = std::min(buffer.size(), report_size);
    std::copy_n(report.begin(), n, buffer.begin());
    if (n < report_size) {
        leftover_ = report;
        leftover_offset_ = n;
    }
    log().debug("returning {}", n);
    return n;
}

void DeviceInner::close() {
    std::lock_guard lock(state_);
    // A reader thread waiting for a request wakes and ends; one inside a hidapi read ends
    // once that read returns.
    requests_.reset();
    try {
        reader_.join();
    } catch (const std::system_error& e) {
        log().critical("failed to join thread: {}", e.what());
        std::terminate();
    }
    log().info("device read thread joined");
    // The thread's share is gone: this closes the handle.
    hid_.reset();
}

void resume(ReadOperationPtr op) {
    // Held here too: once `op` has gone to the reader thread, it may complete and take
    // its share with it before poll has returned.
    std::shared_ptr<DeviceInner> device = op->device();
    auto result = device ? device->poll(op) : closed_device_error();
    if (result) {
        ReadOperation& done = *op;
        done.complete(std::move(op), std::move(*result));
    }
}

}  // namespace hid_transport::detail
