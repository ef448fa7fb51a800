#pragma once
// Running coroutines to completion in tests.

#include "sync/completion.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace korvel::sync::test {

namespace asio = boost::asio;

// Runs `a` on a fresh single-threaded io_context until nothing is left to do.
template <typename T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return result.get();
}

// Completes as soon as the executor gets round to it: a rival that wins over any operation
// that is waiting for something, without a timer.
inline asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Whether the operation that `initiate(token)` starts completes at once, within one poll of a
// fresh io_context; if not, it is cancelled and left to complete with operation_aborted. A
// probe of state (is the mutex free, is the one-shot done) that takes nothing away.
template <typename Initiate>
bool completes_at_once(Initiate initiate) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool completed = false;
    initiate(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(io, [&completed](boost::system::error_code ec, auto&&...) { completed = !ec; })));
    io.poll();
    if (!completed) {
        cancel.emit(asio::cancellation_type::terminal);
        io.run();
    }
    return completed;
}

// Awaits `op || rival` where the rival's completion is queued just before whatever
// `make_ready(io)` queues for `op`: the rival wins, and `op` is cancelled after its
// readiness has already been posted to it. Returns whether the rival won.
template <typename T, typename MakeReady>
bool rival_wins_over_ready(asio::awaitable<T> op, MakeReady make_ready) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [done, rival] = make_completion();
    bool rival_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (std::move(op) || rival.wait());
            rival_won = r.index() == std::variant_size_v<decltype(r)> - 1;
        },
        asio::detached);
    io.poll();  // both sides are parked
    done.complete();
    make_ready(io);
    io.run();
    return rival_won;
}

// Awaits `rival || op` where the rival has already finished: the rival wins, and `op`
// must not take anything although its item is there from the start.
template <typename T>
asio::awaitable<bool> finished_rival_wins(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto [done, rival] = make_completion();
    done.complete();
    auto r = co_await (rival.wait() || std::move(op));
    co_return r.index() == 0;
}

}  // namespace korvel::sync::test
