/*
 * Passes records from many logging threads to one writer without making a logger wait for room:
 * what does not fit is counted instead. The count travels with the next record queued, so take()
 * can report a loss where it happened. Calling take() again also tells the queue that the previous
 * item is written, which frees its bytes. After close() new records are refused, but queued ones
 * can still be taken.
 */
#include "logging/record_queue.hpp"

#include <new>
#include <utility>

namespace logging {

void RecordQueue::push(std::string record) noexcept {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    // bytes_ never exceeds the limit, so the subtraction cannot wrap.
    if (entries_.size() >= limits_.records || record.size() > limits_.bytes - bytes_) {
        ++dropped_;
        return wake_writer(lock);
    }
    try {
        entries_.push_back({dropped_, std::move(record)});
    } catch (const std::bad_alloc&) {
        ++dropped_;
        return wake_writer(lock);
    }
    bytes_ += entries_.back().record.size();
    // Reset only now that the entry carries the count; a failed push_back must not lose it.
    dropped_ = 0;
    wake_writer(lock);
}

void RecordQueue::drop() noexcept {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    ++dropped_;
    wake_writer(lock);
}

std::optional<RecordQueue::Next> RecordQueue::take() {
    std::unique_lock lock(mutex_);
    if (writing_) bytes_ -= *std::exchange(writing_, std::nullopt);
    if (idle()) written_.notify_all();
    queued_.wait(lock, [this] { return !entries_.empty() || dropped_ > 0 || closed_; });
    if (!entries_.empty()) {
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        writing_ = entry.record.size();
        return Next{entry.dropped_before, std::move(entry.record)};
    }
    if (dropped_ > 0) {
        writing_ = 0;
        return Next{std::exchange(dropped_, 0), {}};
    }
    return std::nullopt;
}

bool RecordQueue::flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool written = written_.wait_until(lock, deadline, [this] { return idle(); });
    if (!written) {
        for (const auto& entry : entries_) {
            // Each entry counts itself and the losses it carried: two entries carrying 0 and 2 add
            // 1 + 3 = 4.
            dropped_ += entry.dropped_before + 1;
            bytes_ -= entry.record.size();
        }
        entries_.clear();
    }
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
