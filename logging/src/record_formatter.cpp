/*
 * Builds a record directly in the caller's buffer. The only thing kept between records is the time
 * text, one copy for each thread, so formatting takes no lock.
 */
#include "record_formatter.hpp"

#include <chrono>
#include <ctime>
#include <string_view>

namespace logging {
namespace {

// "2026-12-22T02:44:29Z", worked out once per second and thread.
std::string_view utc_time(spdlog::log_clock::time_point time) {
    // A second before 1970, which no current record has, so the first call fills `text`.
    thread_local std::time_t cached_second = -1;
    // The size includes the terminating NUL that strftime writes: 21 bytes for 20 characters.
    thread_local char text[sizeof "2026-12-22T02:44:29Z"];
    std::time_t second = spdlog::log_clock::to_time_t(time);
    if (second != cached_second) {
        std::tm utc{};
        gmtime_r(&second, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        cached_second = second;
    }
    return {text, sizeof text - 1};
}

}  // namespace

void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    // Upper-case level names padded to five characters; critical is shown as an error.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    dest.push_back('[');
    append(dest, utc_time(msg.time));
    dest.push_back(' ');
    // Offsets into `dest`, end exclusive. In an empty buffer the level spans 22 to 27, after "[",
    // 20 characters of time and a space.
    msg.color_range_start = dest.size();
    // Indexed by the level's number, so the table must follow the order of spdlog's enum.
    append(dest, names[msg.level]);
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    append(dest, {msg.logger_name.data(), msg.logger_name.size()});
    append(dest, "] ");
    append(dest, {msg.payload.data(), msg.payload.size()});
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const { return std::make_unique<RecordFormatter>(); }

}  // namespace logging
