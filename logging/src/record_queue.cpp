#include "logging/record_queue.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace logging {

void RecordQueue::Loss::add(const Loss& later) {
    if (later.count == 0) return;
    if (count == 0) {
        *this = later;
        return;
    }
    // The losses of one write that these end with and the later ones begin with are one run.
    const std::size_t joint = last_write == later.first_write ? last_run + later.first_run : 0;
    if (joint > 0 && first_write == last_write) first_run = joint;
    last_run = joint > 0 && later.first_write == later.last_write ? joint : later.last_run;
    longest_run = std::max({longest_run, later.longest_run, joint});
    last_write = later.last_write;
    count += later.count;
}

void RecordQueue::push(std::string record) noexcept {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    // bytes_ never exceeds the limit, so the subtraction cannot wrap.
    if (entries_.size() >= limits_.records || record.size() > limits_.bytes - bytes_) {
        dropped_.add(Loss::one(writes_));
        return wake_writer(lock);
    }
    try {
        entries_.push_back({dropped_, std::move(record)});
    } catch (const std::bad_alloc&) {
        dropped_.add(Loss::one(writes_));
        return wake_writer(lock);
    }
    bytes_ += entries_.back().record.size();
    dropped_ = {};
    wake_writer(lock);
}

void RecordQueue::drop() noexcept {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    dropped_.add(Loss::one(writes_));
    wake_writer(lock);
}

std::optional<RecordQueue::Next> RecordQueue::take() {
    std::unique_lock lock(mutex_);
    if (writing_) {
        bytes_ -= *std::exchange(writing_, std::nullopt);
        ++writes_;
    }
    if (idle()) written_.notify_all();
    for (;;) {
        if (!entries_.empty()) {
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            pass(entry.before);
            Next next = report_due() ? report() : Next{};
            writing_ = entry.record.size();
            next.record = std::move(entry.record);
            return next;
        }
        // What was lost after the last record taken: said alone once it is due.
        pass(std::exchange(dropped_, {}));
        if (report_due()) {
            writing_ = 0;
            return report();
        }
        if (closed_) return std::nullopt;
        if (unreported_.count > 0)
            queued_.wait_until(lock, unreported_since_ + report_every_);
        else
            queued_.wait(lock);
    }
}

void RecordQueue::pass(const Loss& loss) {
    if (loss.count == 0) return;
    if (unreported_.count == 0) unreported_since_ = Clock::now();
    unreported_.add(loss);
}

bool RecordQueue::report_due() const {
    return unreported_.count > 0 && (closed_ || flushing_ > 0 || Clock::now() - unreported_since_ >= report_every_);
}

RecordQueue::Next RecordQueue::report() {
    const Loss loss = std::exchange(unreported_, {});
    return {loss.count, loss.cause(), {}};
}

bool RecordQueue::flush(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    queued_.notify_one();  // a loss waiting for its report is due now
    bool written = written_.wait_until(lock, deadline, [this] { return idle(); });
    if (!written) {
        // In the order they were lost: the gaps before the records, the one after them, then
        // the records themselves, now.
        Loss lost;
        for (const auto& entry : entries_) {
            lost.add(entry.before);
            bytes_ -= entry.record.size();
        }
        lost.add(dropped_);
        for (std::size_t i = 0; i < entries_.size(); ++i) lost.add(Loss::one(writes_));
        dropped_ = lost;
        entries_.clear();
    }
    --flushing_;
    return written;
}

void RecordQueue::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_writer(lock);
}

void RecordQueue::wake_writer(std::unique_lock<std::mutex>& lock) {
    // Unlocked first so that the woken writer does not block on the mutex. Callers must not touch
    // guarded state afterwards.
    lock.unlock();
    queued_.notify_one();  // costs no system call while the writer is busy
}

}  // namespace logging
