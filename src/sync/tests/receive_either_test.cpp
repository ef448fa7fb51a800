/*
 * Checks receive_either, which waits on two receivers and returns what one of them gave, tagged
 * First or Second, with an empty item when that channel has ended. The concern throughout is the
 * item that was not returned: after the other side is served, or the wait is cancelled or loses a
 * race, it must still be in its channel. The last two tests check that both sides get their share
 * and that nothing is lost while producers run on other threads.
 */
#include "support.hpp"
#include "sync/receive_either.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;
using test::sleep;

TEST(ReceiveEither, TakesOneOfTwoReadyItemsAndLeavesTheOther) {
    run([]() -> asio::awaitable<void> {
        auto [txa, rxa] = make_channel<int>(4);
        auto [txb, rxb] = make_channel<std::string>(4);
        co_await txa.send(1);
        co_await txb.send("one");
        auto first = co_await receive_either(rxa, rxb);
        // Either side may be picked, so each branch checks the item it got and then that the other
        // one is still queued.
        if (auto* a = std::get_if<First<int>>(&first)) {
            EXPECT_EQ(a->item, 1);
            EXPECT_EQ(std::get<std::string>(rxb.try_receive()), "one");
        } else {
            EXPECT_EQ(std::get<Second<std::string>>(first).item, "one");
            EXPECT_EQ(std::get<int>(rxa.try_receive()), 1);
        }
    }());
}

TEST(ReceiveEither, ReportsWhichChannelEnded) {
    run([]() -> asio::awaitable<void> {
        auto [txa, rxa] = make_channel<int>(1);
        auto [txb, rxb] = make_channel<int>(1);
        { auto gone = std::move(txb); }
        // The first channel is empty but its sender is alive, so only the end of the second can
        // finish this wait.
        auto next = co_await receive_either(rxa, rxb);
        EXPECT_EQ(std::get<Second<int>>(next).item, std::nullopt);
    }());
}

TEST(ReceiveEither, WaitsUntilEitherHasSomething) {
    auto [txa, rxa] = make_channel<int>(1);
    auto [txb, rxb] = make_channel<int>(1);
    asio::io_context io;
    auto next = asio::co_spawn(io, receive_either(rxa, rxb), asio::use_future);
    io.poll();
    // A zero timeout only asks for the state: the future is not ready because the coroutine is
    // still waiting.
    EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "nothing was there";
    // The completion handler is bound to `io`, so it runs in the io.run() below.
    txb.send(9, asio::bind_executor(io, [](auto...) {}));
    io.run();
    EXPECT_EQ(std::get<Second<int>>(next.get()).item, 9);
}

TEST(ReceiveEither, CancelledWaitTakesNothing) {
    run([]() -> asio::awaitable<void> {
        auto [txa, rxa] = make_channel<int>(1);
        auto [txb, rxb] = make_channel<int>(1);
        auto got = co_await (receive_either(rxa, rxb) || test::yield());
        // Checked by type because the operator puts First, Second and monostate into one variant,
        // where the yield's win is index 2 and not 1.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
        co_await txa.send(4);
        auto next = co_await receive_either(rxa, rxb);
        EXPECT_EQ(std::get<First<int>>(next).item, 4);
    }());
}

TEST(ReceiveEither, WaitCancelledAfterItsWakeUpTakesNothing) {
    auto [txa, rxa] = make_channel<int>(1);
    auto [txb, rxb] = make_channel<int>(1);
    // The send to the second channel makes the wait ready, yet the rival wins, so 6 must still be
    // there for try_receive.
    EXPECT_TRUE(test::rival_wins_over_ready(receive_either(rxa, rxb), [&txb](asio::io_context& io) {
        txb.send(6, asio::bind_executor(io, [](auto...) {}));
    }));
    EXPECT_EQ(std::get<int>(rxb.try_receive()), 6);
}

TEST(ReceiveEither, LosingToAFinishedRivalTakesNothing) {
    auto [txa, rxa] = make_channel<int>(1);
    auto [txb, rxb] = make_channel<int>(1);
    // The room is free, so the item is queued before receive_either starts and the wait would be
    // ready at once.
    txa.send(2, [](auto...) {});
    EXPECT_TRUE(run(test::finished_rival_wins(receive_either(rxa, rxb))));
    EXPECT_EQ(std::get<int>(rxa.try_receive()), 2);
}

// Both channels always hold an item: every pass must serve one and leave the other, and
// the random polling order must serve both roughly evenly.
TEST(ReceiveEither, ServesBothWhenBothStayReady) {
    constexpr int passes = 10000;
    int firsts = 0;
    run([&]() -> asio::awaitable<void> {
        auto [txa, rxa] = make_channel<int>(1);
        auto [txb, rxb] = make_channel<int>(1);
        co_await txa.send(0);
        co_await txb.send(0);
        // Item 0 is already queued on each side, so the next to send is 1 while the next to arrive
        // is 0; the two counters of a side stay one apart between passes.
        int next_a = 1;
        int next_b = 1;
        int expected_a = 0;
        int expected_b = 0;
        for (int i = 0; i < passes; ++i) {
            auto got = co_await receive_either(rxa, rxb);
            if (auto* a = std::get_if<First<int>>(&got)) {
                EXPECT_EQ(a->item, expected_a++);
                ++firsts;
                // Refills only the side that was served, so both hold an item again at the next
                // pass. Its single place has just been freed, so the send need not wait.
                co_await txa.send(next_a++);
            } else {
                EXPECT_EQ(std::get<Second<int>>(got).item, expected_b++);
                co_await txb.send(next_b++);
            }
        }
    }());
    // Each side must be served more than 3000 times out of 10000. An even random choice gives
    // about 5000 with a standard deviation of 50, so chance alone will practically never fail
    // this.
    EXPECT_GT(firsts, passes * 3 / 10);
    EXPECT_GT(passes - firsts, passes * 3 / 10);
}

// Producers on other threads, and a consumer whose every wait races a short timer: each
// item must be counted exactly once, in its producer's order.
TEST(ReceiveEither, LosesNothingWhenWaitsAreCancelledUnderLoad) {
    constexpr int per_producer = 3000;
    auto [txa, rxa] = make_channel<int>(4);
    auto [txb, rxb] = make_channel<int>(2);
    asio::thread_pool pool(3);
    // The sender is taken by value and moved into the coroutine's lambda, so each channel ends
    // when its own producer finishes.
    auto produce = [&pool](Sender<int> tx) {
        asio::co_spawn(
            pool,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    co_await tx.send(i);
                }
            },
            asio::detached);
    };
    produce(std::move(txa));
    produce(std::move(txb));
    int next_a = 0;
    int next_b = 0;
    run([&]() -> asio::awaitable<void> {
        std::minstd_rand rng(3);
        bool a_open = true;
        bool b_open = true;
        // Both receivers are passed in until both have ended, so receive_either must keep serving
        // the open one beside an ended one.
        while (a_open || b_open) {
            // `||` flattens the result: First<int>, Second<int>, or monostate for the timer.
            auto got = co_await (receive_either(rxa, rxb) || sleep(std::chrono::microseconds(rng() % 20)));
            if (std::holds_alternative<std::monostate>(got)) {
                // The timer won, so the wait must have taken nothing. Had it swallowed item 17,
                // the next one, 18, would fail against a counter still at 17.
                continue;
            }
            if (auto* a = std::get_if<First<int>>(&got)) {
                // An empty item marks the end. If the same end is reported again on a later pass,
                // the flag is just set to false once more.
                a_open = a->item.has_value();
                if (a->item) {
                    EXPECT_EQ(*a->item, next_a++);
                }
            } else {
                auto& b = std::get<Second<int>>(got);
                b_open = b.item.has_value();
                if (b.item) {
                    EXPECT_EQ(*b.item, next_b++);
                }
            }
        }
    }());
    pool.join();
    // The in-order checks cannot notice a channel that ends too early; these totals do.
    EXPECT_EQ(next_a, per_producer);
    EXPECT_EQ(next_b, per_producer);
}

}  // namespace
}  // namespace korvel::sync
