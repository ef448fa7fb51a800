#pragma once
// Awaiting a blocking call made on an executor of its own (a thread kept for such calls).
//
//   asio::thread_pool library_thread(1);
//   auto scan = [&] { return library.enumerate(); };
//   auto list = co_await sync::offload(library_thread.get_executor(), scan);
//
// Pass the call as a named object: GCC 12 destroys a lambda or aggregate temporary twice when
// it is an argument inside a co_await expression.
//
// The call runs on `executor`; the awaiting coroutine resumes on its own executor with the
// call's result, or with the exception the call threw.
//
// Cancellation (per-operation slot, or `||` from awaitable_operators): the wait completes at
// once with operation_aborted (thrown), without waiting for the call. The call still runs, and
// an abandoned result is destroyed on `executor` straight after the call, before anything
// posted there later runs: a result that owns a resource (an open device) is released in the
// order of the calls.

#include "sync/detail/parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvel::sync {

namespace asio = boost::asio;

namespace detail {

template <typename Result>
class OffloadState : public std::enable_shared_from_this<OffloadState<Result>> {
public:
    using Signature = void(std::exception_ptr, std::optional<Result>);

    template <typename Handler>
    void park(Handler handler) {
        cancel_on_signal<&OffloadState::cancel>(handler, this->shared_from_this(), WaiterId{});
        Parked<Signature> op(std::move(handler));
        std::lock_guard lock(mutex_);
        op_.emplace(std::move(op));
    }

    // On the call's executor, once the call has returned or thrown.
    void deliver(std::exception_ptr error, std::optional<Result> result) {
        if (auto op = take()) std::move(*op).complete(std::move(error), std::move(result));
        // Otherwise the wait was given up, and `result` goes here.
    }

private:
    void cancel(WaiterId) {
        if (auto op = take())
            std::move(*op).complete(
                std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), std::nullopt);
    }

    // The parked wait, if the call's end and a cancellation have not taken it yet.
    std::optional<Parked<Signature>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(op_, std::nullopt);
    }

    std::mutex mutex_;
    std::optional<Parked<Signature>> op_;
};

}  // namespace detail

template <typename Executor, typename Call>
asio::awaitable<std::invoke_result_t<Call&>> offload(Executor executor, Call call) {
    using Result = std::invoke_result_t<Call&>;
    auto result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), typename detail::OffloadState<Result>::Signature>(
            [](auto handler, Executor executor, Call call) {
                auto state = std::make_shared<detail::OffloadState<Result>>();
                state->park(std::move(handler));
                asio::post(executor, [state, call = std::move(call)]() mutable {
                    std::optional<Result> value;
                    std::exception_ptr error;
                    try {
                        value.emplace(call());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    state->deliver(std::move(error), std::move(value));
                });
            },
            asio::use_awaitable, std::move(executor), std::move(call));
    co_return std::move(*result);
}

}  // namespace korvel::sync
