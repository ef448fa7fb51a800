#pragma once
// The record format, "[2026-12-22T02:44:29Z INFO  target] message", as a formatter that
// keeps no state between records, so that every thread may format with the same one.
#include <string_view>

#include <spdlog/formatter.h>

namespace logging {

// Adds `text` to the end of a record being built.
inline void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

class RecordFormatter final : public spdlog::formatter {
public:
    // Marks the level name as the colour range of `msg`.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace logging
