#pragma once
// The sink of the process's records: formats each record in the thread that logs it and
// hands it to a writer thread of its own, which writes it with one write(2) on a file
// descriptor (standard error). Whoever logs never waits for the descriptor's reader: while
// the reader lags, records wait in a bounded queue, and those that find it full are dropped;
// once the writer gets through again it says how many at the place they are missing from, at
// most once a second, and whether the log was not read or is read too slowly.
//
// spdlog's own asynchronous logger does not serve: its queue is bounded by count alone,
// when full it either blocks or drops the oldest records without saying where, and it
// formats in its pool thread, away from the record's own thread.
//
// Only the writer writes, so each record is whole whatever its length; it is interrupted
// only by what others write to the same file (a line of more than PIPE_BUF bytes on a pipe).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "logging/logging.hpp"
#include "logging/record_queue.hpp"

namespace logging {

class DescriptorSink final : public spdlog::sinks::sink {
public:
    // Room for bursts of records, bounded in memory: 2 MiB hold a few of the longest debug
    // traffic records (a 64 KiB message at about five characters a byte).
    static constexpr RecordQueue::Limits kQueueLimits{2 << 20, 4096};
    // How long flush() waits for a reader that has stopped reading.
    static constexpr std::chrono::milliseconds kFlushDeadline{500};
    // The least time between two warnings of records dropped, each with the count since the
    // last: a log read steadily but too slowly for what is logged loses records at every
    // other write, and must not drown in warnings.
    static constexpr std::chrono::seconds kDroppedWarningEvery{1};

    // `colour`: the level is coloured as on a terminal. `priority_prefix`: each record
    // starts with its syslog priority ("<3>" for an error ... "<7>" for debug and trace),
    // which the journal takes off and files the record under.
    DescriptorSink(int fd, bool colour, bool priority_prefix, RecordQueue::Limits limits = kQueueLimits);
    // Waits for the records queued so far to be written.
    ~DescriptorSink() override;

    void log(const spdlog::details::log_msg& msg) override;
    // Waits until the records logged so far are written, for kFlushDeadline at most; the
    // records still queued then are dropped.
    void flush() override;
    // The record format is fixed; these throw.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    std::string render(const spdlog::details::log_msg& msg) const;
    void write_records();

    const int fd_;
    const bool colour_;
    const bool priority_prefix_;
    // A file is never unread: a write that waits long on one waits for the disk, which takes
    // the log too slowly for what is logged.
    const bool file_;
    RecordQueue queue_;
    std::thread writer_;
};

// Whether `journal_stream` (the value of JOURNAL_STREAM, "DEVICE:INODE", which systemd
// sets for a service whose output goes to the journal) names the file open on `fd`.
bool is_journal_stream(int fd, std::optional<std::string_view> journal_stream);

// Whether `mode` colours records written to `fd`: automatic means when it is a colour terminal.
bool colours(ColorMode mode, int fd);

}  // namespace logging
