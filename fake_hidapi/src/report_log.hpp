#pragma once
// Every report written to one device, in order, for the test to look at.
#include <cstddef>
#include <span>
#include <vector>

#include "fake_hidapi/control.hpp"

namespace fake_hidapi {

// Reports are kept end to end in large blocks rather than one allocation a report: a busy
// device takes millions, and a heap grown a report at a time cost the process more than
// the traffic itself.
class ReportLog {
public:
    void push(std::span<const std::uint8_t> report);
    std::size_t size() const { return sizes_.size(); }
    std::vector<Bytes> reports() const;

private:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    std::vector<Bytes> blocks_;  // each filled up to the capacity it was given, never moved
    std::vector<std::size_t> sizes_;
};

}  // namespace fake_hidapi
