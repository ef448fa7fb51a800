/*
 * Turns log messages into finished lines on the logging thread and writes them to a descriptor
 * from one background thread, with a bounded queue as the only state the two sides change in
 * common. The logging side renders and pushes; the writing side loops on the queue's take() and
 * puts any loss notice ahead of the record that follows it. Closing the queue ends that loop, so
 * destruction closes first and joins second. Two free functions inspect a descriptor to tell
 * whether it is the journal's stream and whether to colour it.
 */
#include "logging/descriptor_sink.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/os.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record_formatter.hpp"

namespace logging {
namespace {

// Indexed by spdlog's level: trace, debug, info, warn, error, critical.
constexpr std::string_view priorities[] = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", ""};
// The colours of spdlog's terminal sink, so a coloured record looks as it always has.
constexpr std::string_view colour_codes[] = {"\033[37m",        "\033[36m",        "\033[32m", "\033[33m\033[1m",
                                             "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
constexpr std::string_view colour_reset = "\033[m";

// Writes all of `data`; a write that fails has nowhere to be reported, so the rest is dropped.
void write_whole(int fd, std::string_view data) {
    // One write may take only part of the data, as on a pipe with little room left, so the loop
    // goes on from the first byte not taken.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A descriptor that fstat cannot examine counts as no file.
bool is_file(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uintmax_t> parse_number(std::string_view text) {
    std::uintmax_t value = 0;
    // from_chars accepts neither leading blanks nor a plus sign, and the check of the end refuses
    // trailing text, so "12:" gives none.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The thread starts in the last initializer, as writer_ is declared last: write_records() uses the
// queue and the flags at once.
DescriptorSink::DescriptorSink(int fd, bool colour, bool priority_prefix, RecordQueue::Limits limits)
    : fd_(fd),
      colour_(colour),
      priority_prefix_(priority_prefix),
      file_(is_file(fd)),
      queue_(limits, kDroppedWarningEvery),
      writer_([this] { write_records(); }) {}

DescriptorSink::~DescriptorSink() {
    queue_.close();
    writer_.join();
}

void DescriptorSink::log(const spdlog::details::log_msg& msg) {
    try {
        queue_.push(render(msg));
    } catch (const std::bad_alloc&) {
        queue_.drop();  // no memory to make the record: it is lost like one the queue had no room for
    }
}

void DescriptorSink::flush() { queue_.flush(std::chrono::steady_clock::now() + kFlushDeadline); }

std::string DescriptorSink::render(const spdlog::details::log_msg& msg) const {
    spdlog::memory_buf_t record;
    // Formatting comes first because it sets the colour range in msg that is read below.
    RecordFormatter().format(msg, record);
    std::string_view text(record.data(), record.size());
    if (!priority_prefix_ && !colour_) return std::string(text);

    std::string line;
    // The priority goes into the new line, not into text, so the range still fits: in
    // "[2026-12-22T02:44:29Z INFO  target]" the level is at 22 to 27, whatever prefix is added.
    if (priority_prefix_) line += priorities[msg.level];
    if (colour_) {
        line += text.substr(0, msg.color_range_start);
        line += colour_codes[msg.level];
        line += text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start);
        line += colour_reset;
        line += text.substr(msg.color_range_end);
    } else {
        line += text;
    }
    return line;
}

void DescriptorSink::write_records() {
    while (auto next = queue_.take()) {
        if (next->dropped > 0) {
            try {
                auto notice = fmt::format("{} log records dropped: {}", next->dropped,
                                          next->cause == RecordQueue::Cause::unread && !file_
                                              ? "the log was not read"
                                              : "the log is read too slowly for what is logged");
                // The notice goes straight to the descriptor; through the queue it would land
                // behind later records, or be dropped itself.
                write_whole(fd_, render(spdlog::details::log_msg("logging", spdlog::level::warn, notice)));
            } catch (const std::bad_alloc&) {
                // No memory for the notice either; the records that follow still go out.
            }
        }
        // Empty when a loss is reported alone, and then nothing is written.
        write_whole(fd_, next->record);
    }
}

void DescriptorSink::set_pattern(const std::string&) { throw spdlog::spdlog_ex("the record format is fixed"); }

void DescriptorSink::set_formatter(std::unique_ptr<spdlog::formatter>) {
    throw spdlog::spdlog_ex("the record format is fixed");
}

bool is_journal_stream(int fd, std::optional<std::string_view> journal_stream) {
    if (!journal_stream) return false;
    auto colon = journal_stream->find(':');
    if (colon == std::string_view::npos) return false;
    auto device = parse_number(journal_stream->substr(0, colon));
    auto inode = parse_number(journal_stream->substr(colon + 1));
    struct stat st{};
    if (!device || !inode || ::fstat(fd, &st) != 0) return false;
    return *device == static_cast<std::uintmax_t>(st.st_dev) && *inode == static_cast<std::uintmax_t>(st.st_ino);
}

bool colours(ColorMode mode, int fd) {
    switch (mode) {
        case ColorMode::always: return true;
        case ColorMode::never: return false;
        case ColorMode::automatic: break;
    }
    return ::isatty(fd) == 1 && spdlog::details::os::is_color_terminal();
}

}  // namespace logging
