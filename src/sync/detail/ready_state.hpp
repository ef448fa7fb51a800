#pragma once
// The consumer side shared by the channels and the one-shot: one mutex over the whole state
// and waiters that are told "something is there" without being handed anything. Taking the
// item is a separate, synchronous step, so a wait can be cancelled or lost without losing data.

#include "sync/detail/parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <type_traits>

namespace korvel::sync::detail {

using boost::system::error_code;

class ReadyState : public std::enable_shared_from_this<ReadyState> {
public:
    virtual ~ReadyState() = default;

    // Completes with success once ready() holds (at once, by posting, if it already does) or
    // wake() is called; with operation_aborted when cancelled or when the consuming side is
    // dropped.
    template <typename Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<ReadyState> self) { self->park(std::move(handler)); }, token,
            shared_from_this());
    }

    // Completes the waits in progress as if the state had become ready, so that their owner
    // looks again at whatever else it waits for.
    void wake() {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            woken = waiters_.take_all();
        }
        complete_all(std::move(woken), error_code{});
    }

protected:
    using ReadyWaiters = WaitList<void(error_code)>;

    // Called with mutex_ held.
    virtual bool ready() const = 0;

    std::mutex mutex_;
    ReadyWaiters waiters_;

private:
    template <typename Handler>
    void park(Handler handler) {
        const WaiterId id = new_waiter_id();
        cancel_on_signal<&ReadyState::cancel>(handler, shared_from_this(), id);
        Parked<void(error_code)> op(std::move(handler));
        {
            std::lock_guard lock(mutex_);
            if (!ready()) {
                waiters_.push({id, std::move(op)});
                return;
            }
        }
        std::move(op).complete(error_code{});
    }

    void cancel(WaiterId id) {
        std::optional<ReadyWaiters::Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = waiters_.take(id);
        }
        if (waiter) {
            std::move(waiter->op).complete(asio::error::operation_aborted);
        }
    }
};

// The consumer side of a channel with many sending ends, counted here: the waiters learn
// of the end when the last sending end goes.
class MultiSenderState : public ReadyState {
public:
    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) {
                woken = waiters_.take_all();
            }
        }
        complete_all(std::move(woken), error_code{});
    }

protected:
    std::size_t senders_ = 1;  // guarded by mutex_
};

// Awaits wait() and then polls, until poll() yields. The item is taken only right after a
// resumption and only if the awaiting coroutine has not been cancelled meanwhile; wait()
// completes by posting even when the item is already there. So a receive that loses a race
// (`||`) takes nothing: it can neither be cancelled after its wake-up was posted and still
// take, nor take synchronously at its start and then report after a rival that was queued
// first.
template <typename Poll, typename Wait>
auto take_when_ready(Poll poll, Wait wait) -> asio::awaitable<typename std::invoke_result_t<Poll&>::value_type> {
    for (;;) {
        co_await wait();
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (auto result = poll()) {
            co_return std::move(*result);
        }
    }
}

}  // namespace korvel::sync::detail
