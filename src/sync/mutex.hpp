#pragma once
// Awaitable mutual exclusion whose waiters are suspended operations, not blocked threads.
//
//   sync::Mutex m;
//   {
//       sync::Mutex::Guard g = co_await m.lock();
//       ... // exclusive
//   }   // unlocked (by dropping the guard); the oldest waiter now owns the mutex
//
// Unlocking hands ownership straight to the oldest waiter (FIFO), which resumes on its own
// executor. A cancelled lock withdraws its waiter and completes with operation_aborted (with
// use_awaitable an exception); a lock that already got ownership completes normally, and its
// Guard unlocks as soon as it is dropped. A Mutex must outlive its waiters; a Guard may
// outlive its Mutex.

#include "sync/detail/parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace korvel::sync {

namespace asio = boost::asio;

namespace detail {
class MutexState;
}

// Ownership of a locked Mutex; move-only. Default-constructed or moved-from: owns nothing.
class MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&& other) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    ~MutexGuard();

private:
    friend class detail::MutexState;
    void unlock();

    explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::MutexState> state_;
};

namespace detail {

class MutexState : public std::enable_shared_from_this<MutexState> {
public:
    using Signature = void(boost::system::error_code, MutexGuard);

    template <typename Handler>
    void lock(Handler handler) {
        const WaiterId id = new_waiter_id();
        cancel_on_signal<&MutexState::cancel>(handler, shared_from_this(), id);
        Parked<Signature> op(std::move(handler));
        {
            std::lock_guard lock(mutex_);
            if (locked_) {
                waiters_.push({id, std::move(op)});
                return;
            }
            locked_ = true;
        }
        std::move(op).complete({}, MutexGuard(shared_from_this()));
    }

    void unlock();

private:
    void cancel(WaiterId id);

    std::mutex mutex_;
    bool locked_ = false;
    WaitList<Signature> waiters_;
};

}  // namespace detail

class Mutex {
public:
    using Guard = MutexGuard;

    Mutex() : state_(std::make_shared<detail::MutexState>()) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Signature: void(error_code, Guard); error_code is set only on cancellation.
    template <typename Token = asio::use_awaitable_t<>>
    auto lock(Token&& token = {}) {
        return asio::async_initiate<Token, detail::MutexState::Signature>(
            [](auto handler, std::shared_ptr<detail::MutexState> state) { state->lock(std::move(handler)); }, token,
            state_);
    }

private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace korvel::sync
