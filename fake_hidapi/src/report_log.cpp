#include "report_log.hpp"

#include <algorithm>

namespace fake_hidapi {

void ReportLog::push(std::span<const std::uint8_t> report) {
    // A report stays within one block, so the last block must have room for all of it.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < report.size()) {
        blocks_.emplace_back().reserve(std::max(block_size, report.size()));
    }
    blocks_.back().insert(blocks_.back().end(), report.begin(), report.end());
    sizes_.push_back(report.size());
}

std::vector<Bytes> ReportLog::reports() const {
    std::vector<Bytes> out;
    out.reserve(sizes_.size());
    auto block = blocks_.begin();
    std::size_t offset = 0;
    for (const std::size_t size : sizes_) {
        // The writer moved on to the next block when this report did not fit.
        if (offset + size > block->size()) {
            ++block;
            offset = 0;
        }
        out.emplace_back(block->begin() + static_cast<long>(offset), block->begin() + static_cast<long>(offset + size));
        offset += size;
    }
    return out;
}

}  // namespace fake_hidapi
