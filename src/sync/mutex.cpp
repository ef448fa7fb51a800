/*
 * Releases the mutex and withdraws cancelled waiters, both by taking a waiter from the list under
 * the lock and completing it outside, so each waiter completes once.
 */
#include "sync/mutex.hpp"

namespace korvel::sync {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
    if (auto state = std::move(state_)) {
        state->unlock();
    }
}

namespace detail {

void MutexState::unlock() {
    std::optional<WaitList<Signature>::Waiter> next;
    {
        std::lock_guard lock(mutex_);
        next = waiters_.pop();
        // With a waiter the mutex stays locked: ownership passes to it directly.
        locked_ = next.has_value();
    }
    if (next) {
        std::move(next->op).complete({}, MutexGuard(shared_from_this()));
    }
}

void MutexState::cancel(WaiterId id) {
    std::optional<WaitList<Signature>::Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        waiter = waiters_.take(id);
    }
    // Empty when, say, unlock() has already popped this waiter: it then owns the mutex, and
    // completing it here as well would run its handler twice.
    if (waiter) {
        std::move(waiter->op).complete(asio::error::operation_aborted, MutexGuard());
    }
}

}  // namespace detail
}  // namespace korvel::sync
