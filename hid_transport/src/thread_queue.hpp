#pragma once
// A queue between two threads that holds one item at a time (a Device has one read in
// flight): one side pushes, the other waits for the item; either side may close it.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace hid_transport {

template <typename T>
class ThreadQueue {
public:
    // Queues `item`, or hands it back when the queue is closed or still holds one.
    [[nodiscard]] std::optional<T> push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || item_) return item;
            item_.emplace(std::move(item));
        }
        arrived_.notify_one();
        return std::nullopt;
    }

    // Waits for the item; none once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return item_ || closed_; });
        return std::exchange(item_, std::nullopt);
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        arrived_.notify_one();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<T> item_;
    bool closed_ = false;
};

}  // namespace hid_transport
