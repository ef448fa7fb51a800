#pragma once
// Running coroutines to completion in tests.

#include "sync/one_shot.hpp"

#include <boost/asio/awaitable.hpp>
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

// Awaits `op || rival` where the rival's completion is queued just before whatever
// `make_ready(io)` queues for `op`: the rival wins, and `op` is cancelled after its
// readiness has already been posted to it. Returns whether the rival won.
template <typename T, typename MakeReady>
bool rival_wins_over_ready(asio::awaitable<T> op, MakeReady make_ready) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [done, rival] = make_one_shot<std::monostate>();
    bool rival_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (std::move(op) || rival.receive());
            rival_won = r.index() == std::variant_size_v<decltype(r)> - 1;
        },
        asio::detached);
    io.poll();  // both sides are parked
    { auto gone = std::move(done); }
    make_ready(io);
    io.run();
    return rival_won;
}

// Awaits `rival || op` where the rival has already finished: the rival wins, and `op`
// must not take anything although its item is there from the start.
template <typename T>
asio::awaitable<bool> finished_rival_wins(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto [done, rival] = make_one_shot<std::monostate>();
    { auto gone = std::move(done); }
    auto r = co_await (rival.receive() || std::move(op));
    co_return r.index() == 0;
}

}  // namespace korvel::sync::test
