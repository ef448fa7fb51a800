#pragma once
// Keeps the records of one target in memory, for tests that check what a module logged.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/logging.hpp"

namespace logging {

struct Record {
    spdlog::level::level_enum level;
    std::string message;

    bool operator==(const Record&) const = default;
};

// For gtest's messages: info "the message".
inline void PrintTo(const Record& r, std::ostream* os) {
    *os << spdlog::level::to_string_view(r.level).data() << " \"" << r.message << '"';
}

class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RecordSink(std::string target) : target_(std::move(target)) {}

    // A sink for `target`'s records, added to every logger present and future.
    static std::shared_ptr<RecordSink> added_for(std::string target) {
        auto sink = std::make_shared<RecordSink>(std::move(target));
        add_sink(sink);
        return sink;
    }

    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // The records so far, leaving none.
    std::vector<Record> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    void clear() { take(); }

    // How many records carry exactly `message` at `level`.
    std::size_t count(spdlog::level::level_enum level, const std::string& message) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(records_.begin(), records_.end(), Record{level, message}));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.logger_name == target_)
            records_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    const std::string target_;
    std::vector<Record> records_;
};

}  // namespace logging
