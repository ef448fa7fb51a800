#pragma once
// Running coroutines to completion in tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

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

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvel::sync::test
