#pragma once
// The records on their way from the threads that log to the one thread that writes them.
// The queue is bounded by bytes and by count, and whoever logs never waits for room: a
// record that does not fit is dropped, and counted at the place in the log where it would
// have been, so that the writer can say there how many are missing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace logging {

class RecordQueue {
public:
    struct Limits {
        std::size_t bytes;    // of record text, queued or being written
        std::size_t records;  // queued
    };

    explicit RecordQueue(Limits limits) : limits_(limits) {}

    // Queues `record`, or drops and counts it when it does not fit; refuses it once closed.
    void push(std::string record) noexcept;
    // Counts a record that never reached the queue (there was no memory to make it).
    void drop() noexcept;

    // What the writer writes next: when `dropped` is not zero, a notice that that many
    // records were lost here, then `record` (empty when the loss is all there is to say).
    struct Next {
        std::size_t dropped = 0;
        std::string record;
    };
    // Takes what was given by the previous call as written, then waits for the next
    // thing to write; none once the queue is closed and everything in it is taken.
    std::optional<Next> take();

    // Waits until nothing is queued or being written, or until `deadline`; what is still
    // queued then is dropped, so that it never comes after what the caller writes next.
    // Returns whether everything was written.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // Refuses records from now on; take() ends once what is queued, and the loss not yet
    // reported, are taken.
    void close();

private:
    struct Entry {
        std::size_t dropped_before;
        std::string record;
    };

    bool idle() const { return entries_.empty() && !writing_ && dropped_ == 0; }
    // Unlocks `lock` and wakes the writer, should it wait for something to write.
    void wake_writer(std::unique_lock<std::mutex>& lock);

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable queued_;   // the writer waits on it for something to write
    std::condition_variable written_;  // flush() waits on it for the queue to empty
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;               // of the entries and of the record being written
    std::optional<std::size_t> writing_;  // the size of what the writer has taken, until it is written
    std::size_t dropped_ = 0;             // since the last queued entry
    bool closed_ = false;
};

}  // namespace logging
