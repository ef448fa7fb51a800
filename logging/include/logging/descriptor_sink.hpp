#pragma once
// The sink of the process's records: formats each record in the thread that logs it and
// writes it with one write(2) on a file descriptor (standard error), taking no lock, so
// that workers logging at once never wait for one another's system call.
//
// A record of up to PIPE_BUF bytes stays whole whatever else is written at the same time.
// A longer one (only debug traffic records grow that long) is still written by one call,
// continued only if the system takes part of it: it stays whole on a terminal, a file and
// the journal's socket, but on a pipe whose reader lags behind the system may put other
// records between its PIPE_BUF-sized pieces.
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "logging/logging.hpp"

namespace logging {

class DescriptorSink final : public spdlog::sinks::sink {
public:
    // `colour`: the level is coloured as on a terminal. `priority_prefix`: each record
    // starts with its syslog priority ("<3>" for an error ... "<7>" for debug and trace),
    // which the journal takes off and files the record under.
    DescriptorSink(int fd, bool colour, bool priority_prefix);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // The record format is fixed; these throw.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    const int fd_;
    const bool colour_;
    const bool priority_prefix_;
};

// Whether `journal_stream` (the value of JOURNAL_STREAM, "DEVICE:INODE", which systemd
// sets for a service whose output goes to the journal) names the file open on `fd`.
bool is_journal_stream(int fd, std::optional<std::string_view> journal_stream);

// Whether `mode` colours records written to `fd`: automatic means when it is a colour terminal.
bool colours(ColorMode mode, int fd);

}  // namespace logging
