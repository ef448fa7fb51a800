#pragma once
// When things happen in the guest, stamped as they happen by a thread of its own (inotify):
// hidraw nodes made and removed in /dev, and each line written to one file (the bridge's log).
// The latency of anything the bridge does about a plug is measured from these stamps.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kernel_tier {

class Stamps {
public:
    using Clock = std::chrono::steady_clock;

    // Watches /dev and `file` (from its present end on).
    explicit Stamps(const std::string& file);
    ~Stamps();
    Stamps(const Stamps&) = delete;
    Stamps& operator=(const Stamps&) = delete;

    // How many stamps there are so far; a later wait looks only at the ones after it.
    std::size_t mark();

    // The time of the first stamp after `mark` whose text contains `text`: "made hidraw0",
    // "removed hidraw0", or a line of the file. Waits up to `limit`; throws Failure past it.
    Clock::time_point wait(std::size_t mark, const std::string& text, std::chrono::milliseconds limit);

private:
    void run();
    void add(std::string text, Clock::time_point at);

    int inotify_ = -1, dev_ = -1, file_ = -1, stop_[2] = {-1, -1};
    std::string path_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::pair<std::string, Clock::time_point>> stamps_;
    std::thread thread_;
};

}  // namespace kernel_tier
