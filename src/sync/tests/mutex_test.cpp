#include "support.hpp"
#include "sync/completion.hpp"
#include "sync/locked.hpp"
#include "sync/mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <vector>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;
using test::sleep;

// Whether a lock would be granted now; the probe holds nothing afterwards.
bool is_free(Mutex& mutex) {
    return test::completes_at_once([&mutex](auto token) { mutex.lock(std::move(token)); });
}

// Takes the free mutex from outside any coroutine.
Mutex::Guard take(Mutex& mutex) {
    asio::io_context io;
    std::optional<Mutex::Guard> guard;
    mutex.lock(asio::bind_executor(io, [&guard](boost::system::error_code, Mutex::Guard g) { guard = std::move(g); }));
    io.run();
    return std::move(guard).value();
}

TEST(Mutex, ExcludesOnMultiThreadedPool) {
    constexpr int tasks = 64;
    constexpr int rounds = 200;
    Mutex mutex;
    long counter = 0;  // protected by `mutex` only
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    {
        asio::thread_pool pool(4);
        for (int t = 0; t < tasks; ++t) {
            asio::co_spawn(
                pool,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < rounds; ++i) {
                        auto guard = co_await mutex.lock();
                        if (inside.fetch_add(1) != 0) {
                            overlaps.fetch_add(1);
                        }
                        ++counter;
                        inside.fetch_sub(1);
                    }
                },
                asio::detached);
        }
        pool.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{tasks} * rounds);
}

// Locks racing timers on many strands of a pool: hand-offs and cancellations cross
// threads, yet the mutex never admits two owners, never stays locked, and every lock that
// won its race is counted.
TEST(Mutex, CancelledLocksRacingHandOffsLeaveItConsistent) {
    constexpr int tasks = 32;
    constexpr int rounds = 200;
    Mutex mutex;
    long counter = 0;  // protected by `mutex` only
    std::atomic<long> wins{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    {
        asio::thread_pool pool(4);
        for (int t = 0; t < tasks; ++t) {
            asio::co_spawn(
                asio::make_strand(pool),
                [&, t]() -> asio::awaitable<void> {
                    std::minstd_rand rng(t);
                    for (int i = 0; i < rounds; ++i) {
                        auto outcome = co_await (mutex.lock() || sleep(std::chrono::microseconds(rng() % 30)));
                        if (outcome.index() != 0) {
                            continue;
                        }
                        auto guard = std::get<0>(std::move(outcome));
                        if (inside.fetch_add(1) != 0) {
                            overlaps.fetch_add(1);
                        }
                        ++counter;
                        wins.fetch_add(1);
                        inside.fetch_sub(1);
                    }
                },
                asio::detached);
        }
        pool.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, wins.load());
    EXPECT_GT(wins.load(), 0);
    EXPECT_TRUE(is_free(mutex));
}

TEST(Mutex, HandsOffToWaitersInArrivalOrder) {
    asio::io_context io;
    Mutex mutex;
    std::vector<int> order;
    std::optional<Mutex::Guard> held = take(mutex);
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                // Yield while holding: later waiters must still queue behind.
                co_await test::yield();
            },
            asio::detached);
        io.poll();  // park waiter i before the next one arrives
    }
    EXPECT_TRUE(order.empty());
    held.reset();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(is_free(mutex));
}

TEST(Mutex, IsGrantedOnlyOnceTheGuardGoes) {
    Mutex mutex;
    std::optional<Mutex::Guard> first = take(mutex);
    EXPECT_FALSE(is_free(mutex));
    EXPECT_FALSE(is_free(mutex)) << "a withdrawn probe took the mutex";
    Mutex::Guard moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(is_free(mutex)) << "a moved-from guard unlocked";
    { auto gone = std::move(moved); }
    EXPECT_TRUE(is_free(mutex));
}

TEST(Mutex, CancelledLockLeavesNoTrace) {
    run([]() -> asio::awaitable<void> {
        Mutex mutex;
        std::optional<Mutex::Guard> held = co_await mutex.lock();
        auto outcome = co_await (mutex.lock() || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        held.reset();
        // The withdrawn waiter must not have been handed the mutex.
        EXPECT_TRUE(is_free(mutex));
    }());
}

TEST(Mutex, CancelledWaiterDoesNotBlockTheNextOne) {
    asio::io_context io;
    Mutex mutex;
    std::optional<Mutex::Guard> held = take(mutex);
    auto [stop, stopped] = make_completion();
    bool withdrawn = false;
    bool next_got_it = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto outcome = co_await (mutex.lock() || stopped.wait());
            withdrawn = outcome.index() == 1;
        },
        asio::detached);
    io.poll();  // the waiter that gets cancelled is parked first
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            next_got_it = true;
        },
        asio::detached);
    io.poll();
    stop.complete();
    io.poll();
    EXPECT_TRUE(withdrawn);
    EXPECT_FALSE(next_got_it);
    held.reset();
    io.run();
    EXPECT_TRUE(next_got_it);
}

// Completion handlers of any kind, not only coroutines; completions are posted, never run
// inside the call that causes them, and a plain cancellation slot withdraws a waiter.
TEST(Mutex, WorksWithCallbacksAndPerOperationCancellation) {
    asio::io_context io;
    Mutex mutex;
    std::optional<Mutex::Guard> first;
    mutex.lock(asio::bind_executor(io, [&](boost::system::error_code ec, Mutex::Guard g) {
        EXPECT_FALSE(ec);
        first = std::move(g);
    }));
    EXPECT_FALSE(first) << "completed inline";
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> cancelled;
    mutex.lock(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, Mutex::Guard) { cancelled = ec; })));
    io.poll();
    ASSERT_TRUE(first);
    EXPECT_FALSE(cancelled);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(cancelled) << "completed inline";
    io.run();
    EXPECT_EQ(cancelled, asio::error::operation_aborted);
    // The cancelled lock's guard owned nothing: dropping it left the mutex with `first`.
    EXPECT_FALSE(is_free(mutex));
    first.reset();
    EXPECT_TRUE(is_free(mutex));
}

TEST(Locked, GivesAccessUnderTheLock) {
    run([]() -> asio::awaitable<void> {
        Locked<std::vector<int>> values(2, 7);
        {
            auto g = co_await values.lock();
            g->push_back(8);
            EXPECT_EQ((*g)[0], 7);
        }
        auto g = co_await values.lock();
        EXPECT_EQ(g->size(), 3u);
    }());
}

}  // namespace
}  // namespace korvel::sync
