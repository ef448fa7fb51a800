#pragma once
// An unbounded FIFO queue between two threads: one sending end, one receiving end, each
// announcing its end by being destroyed. The receiver may wait for an item or just look.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace hid_transport {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::atomic<bool> ready{false};  // items or sender_gone, for a look without the lock
    std::deque<T> items;
    bool sender_gone = false;
    bool receiver_gone = false;
};

}  // namespace channel_detail

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
class Sender {
public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->ready.store(true, std::memory_order_release);
        }
        state_->arrived.notify_one();
    }

    // Queues `item`, or gives it back when the receiving end is gone.
    [[nodiscard]] std::optional<T> send(T item) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return item;
            state_->items.push_back(std::move(item));
            state_->ready.store(true, std::memory_order_release);
        }
        state_->arrived.notify_one();
        return std::nullopt;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    // What a look at the queue found: an item, or none and whether none will ever come.
    struct Look {
        std::optional<T> item;
        bool closed = false;
    };

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->items);
    }

    // Waits for the next item; none once the sending end is gone and the queue is empty.
    std::optional<T> receive() {
        spin_for_item();
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->items.empty() || state_->sender_gone; });
        return take(lock);
    }

    Look try_receive() {
        std::unique_lock lock(state_->mutex);
        bool closed = state_->items.empty() && state_->sender_gone;
        return Look{take(lock), closed};
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    // The next item usually follows within microseconds of the last: looking for it a
    // little while before sleeping saves the thread a wake-up that costs about as much.
    void spin_for_item() {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!state_->ready.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > until) return;
        }
    }

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->ready.store(!state_->items.empty() || state_->sender_gone, std::memory_order_relaxed);
        return item;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

}  // namespace hid_transport
