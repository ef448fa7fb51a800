#pragma once
// A value reachable only through its own awaitable Mutex.
//
//   sync::Locked<std::map<std::string, Entry>> entries;
//   auto g = co_await entries.lock();
//   g->emplace(path, entry);   // or (*g)[path]
//
// Cancellation as for Mutex::lock.

#include "sync/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace korvel::sync {

template <typename T>
class Locked {
public:
    // Access to the value while the lock is held; move-only.
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        Guard(MutexGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}

        MutexGuard lock_;
        T* value_;
    };

    template <typename... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

private:
    Mutex mutex_;
    T value_;
};

}  // namespace korvel::sync
