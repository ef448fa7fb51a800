#pragma once
// The records on their way from the threads that log to the one thread that writes them.
// The queue is bounded by bytes and by count, and whoever logs never waits for room: a
// record that does not fit is dropped, and counted at the place in the log where it would
// have been, so that the writer can say there how many are missing. It says so a report
// interval after it came to the first of them, with the count since it last did: a log read
// steadily but too slowly gets a warning an interval rather than one at every gap, and the
// warning can tell from a whole interval of writing why records were lost.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace logging {

class RecordQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t bytes;    // of record text, queued or being written
        std::size_t records;  // queued
    };

    // `report_every`: how long the writer goes on after it came to a loss before it reports
    // it, with those it came to meanwhile; so the least time between two reports (none: each
    // loss is reported where it happened).
    explicit RecordQueue(Limits limits, Clock::duration report_every = Clock::duration::zero())
        : limits_(limits), report_every_(report_every) {}

    // Queues `record`, or drops and counts it when it does not fit; refuses it once closed.
    void push(std::string record) noexcept;
    // Counts a record that never reached the queue (there was no memory to make it).
    void drop() noexcept;

    // Why records were lost. When most of them were lost while the writer waited on one write,
    // nobody read the log meanwhile (a terminal paused, a pipe nobody reads); when they were
    // lost a few at a time over many writes, the log is read, but more slowly than records
    // come.
    enum class Cause { unread, slow };

    // What the writer writes next: when `dropped` is not zero, a notice that that many
    // records were lost since the last notice, then `record` (empty when the loss is all
    // there is to say).
    struct Next {
        std::size_t dropped = 0;
        Cause cause = Cause::unread;
        std::string record;
    };
    // Takes what was given by the previous call as written, then waits for the next thing
    // to write (a loss with nothing after it comes alone once it is due, or at a flush or
    // the close); none once the queue is closed and everything in it is taken.
    std::optional<Next> take();

    // Waits until nothing is queued, being written or left to report, or until `deadline`;
    // what is still queued then is dropped, so that it never comes after what the caller
    // writes next. A loss is reported at once meanwhile. Returns whether everything was
    // written.
    bool flush(Clock::time_point deadline);

    // Refuses records from now on; take() ends once what is queued, and the loss not yet
    // reported, are taken.
    void close();

private:
    // Records lost, one after another in time, and how many were lost during one write of
    // the writer's (writes counted from 0): during its first and its last, and at most.
    struct Loss {
        std::size_t count = 0;
        std::uint64_t first_write = 0;
        std::uint64_t last_write = 0;
        std::size_t first_run = 0;
        std::size_t last_run = 0;
        std::size_t longest_run = 0;

        // One record lost during `write`.
        static Loss one(std::uint64_t write) { return {1, write, write, 1, 1, 1}; }
        // Appends the losses that came after these.
        void add(const Loss& later);
        Cause cause() const { return longest_run * 2 > count ? Cause::unread : Cause::slow; }
    };
    struct Entry {
        Loss before;
        std::string record;
    };

    bool idle() const { return entries_.empty() && !writing_ && dropped_.count == 0 && unreported_.count == 0; }
    // Counts `loss`, which the writer has come to, among those to report.
    void pass(const Loss& loss);
    bool report_due() const;
    // The loss not yet reported, as the writer's next thing to say.
    Next report();
    // Unlocks `lock` and wakes the writer, should it wait for something to write.
    void wake_writer(std::unique_lock<std::mutex>& lock);

    const Limits limits_;
    const Clock::duration report_every_;
    std::mutex mutex_;
    std::condition_variable queued_;   // the writer waits on it for something to write
    std::condition_variable written_;  // flush() waits on it for the queue to empty
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;               // of the entries and of the record being written
    std::optional<std::size_t> writing_;  // the size of what the writer has taken, until it is written
    std::uint64_t writes_ = 0;            // writes the writer has finished
    Loss dropped_;                        // since the last queued entry
    Loss unreported_;                     // before records already taken, not yet reported
    Clock::time_point unreported_since_;  // when the writer came to the first of them
    int flushing_ = 0;                    // flush() calls waiting
    bool closed_ = false;
};

}  // namespace logging
