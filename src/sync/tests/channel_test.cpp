/*
 * Runs the sender and receiver returned by make_channel through delivery order, a full channel,
 * the end of the channel and cancellation. The tests either run one coroutine to its end or step
 * an io_context with poll, so that an operation is known to be waiting before the next step. Where
 * a second thread takes part, it sends items or drops the sender while the test's own thread
 * receives. Handles are dropped by moving them into a local of a nested block, because the
 * structured bindings themselves live until their scope ends.
 */
#include "support.hpp"
#include "sync/channel.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;
using test::sleep;

bool is_empty(const TryReceive<int>& r) { return std::holds_alternative<Empty>(r); }
bool is_ended(const TryReceive<int>& r) { return std::holds_alternative<Ended>(r); }

TEST(Channel, DeliversEverythingQueuedBeforeTheLastSenderGoes) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<std::string>(128);
        {
            // The copy counts as a sender of its own. Leaving this block destroys both `other` and
            // `sink`, and the moved-from `tx` outside must not keep the channel open, or the
            // fourth receive below would wait.
            auto other = tx;
            EXPECT_TRUE(co_await tx.send("a"));
            EXPECT_TRUE(co_await other.send("b"));
            auto sink = std::move(tx);
            EXPECT_TRUE(co_await sink.send("c"));
        }
        EXPECT_EQ(co_await rx.receive(), "a");
        EXPECT_EQ(co_await rx.receive(), "b");
        EXPECT_EQ(co_await rx.receive(), "c");
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        // The end is lasting: a further receive reports it again instead of waiting.
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }());
}

TEST(Channel, TryReceiveTellsItemFromEmptyFromEnded) {
    auto [tx, rx] = make_channel<int>(2);
    // Nothing is queued but a sender is alive, so this is Empty; the same call reports Ended
    // below, once that sender is gone.
    EXPECT_TRUE(is_empty(rx.try_receive()));
    // The lambda captures by reference, which holds because run returns only after the coroutine
    // has finished.
    run([&]() -> asio::awaitable<void> { co_await tx.send(5); }());
    EXPECT_EQ(std::get<int>(rx.try_receive()), 5);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(is_ended(rx.try_receive()));
}

TEST(Channel, SendAfterReceiverDropHandsTheValueBack) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<std::string>(4);
        { auto gone = std::move(rx); }
        auto sent = co_await tx.send("kept");
        EXPECT_FALSE(sent);
        // A coroutine cannot use ASSERT_FALSE, which expands to a plain return, so this leaves by
        // hand before error() is read on a send that succeeded.
        if (sent) {
            co_return;
        }
        EXPECT_EQ(sent.error().value, "kept");
        EXPECT_EQ(sent.error().message(), "channel closed");
    }());
}

TEST(Channel, FullChannelMakesSendWaitForAReceive) {
    asio::io_context io;
    // Room for one item: the first send fills it and the second has to wait.
    auto [tx, rx] = make_channel<int>(1);
    bool second_sent = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await tx.send(1);
            co_await tx.send(2);
            second_sent = true;
        },
        asio::detached);
    // poll runs whatever is ready and returns without blocking, so the coroutine is now suspended
    // in its second send.
    io.poll();
    EXPECT_FALSE(second_sent);
    EXPECT_EQ(std::get<int>(rx.try_receive()), 1);  // admits the waiting send
    // The receive only makes the waiting send ready; its coroutine resumes when the context is
    // polled again.
    io.poll();
    EXPECT_TRUE(second_sent);
    EXPECT_EQ(std::get<int>(rx.try_receive()), 2);
}

TEST(Channel, WaitingSendersAreServedInOrder) {
    asio::io_context io;
    // Sender 0 finishes at once. Without the guard the context would then be out of work and stop,
    // and the later polls would run nothing.
    auto keep_polling = asio::make_work_guard(io);
    auto [tx, rx] = make_channel<int>(1);
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, [&tx, i]() -> asio::awaitable<void> { co_await tx.send(i); }, asio::detached);
        // Lets sender i reach its send before the next one starts, which fixes the order: 0 takes
        // the room, then 1, 2 and 3 wait in turn.
        io.poll();
    }
    std::vector<int> got;
    for (TryReceive<int> r = rx.try_receive(); std::holds_alternative<int>(r); r = rx.try_receive()) {
        got.push_back(std::get<int>(r));
        // Lets the sender admitted by the last receive finish. The loop ends at the first
        // try_receive that yields no item.
        io.poll();
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, DroppingTheReceiverFailsWaitingSenders) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(1);
    std::vector<std::string> returned;
    for (std::string v : {"queued", "waiting 1", "waiting 2"}) {
        asio::co_spawn(
            io,
            [&tx, &returned, v]() -> asio::awaitable<void> {
                auto sent = co_await tx.send(v);
                if (!sent) {
                    returned.push_back(sent.error().value);
                }
            },
            asio::detached);
    }
    io.poll();
    // One value is queued and two sends wait; none has failed while the receiver lives.
    EXPECT_TRUE(returned.empty());
    { auto gone = std::move(rx); }
    io.run();
    // "queued" was already accepted, so its send succeeded and the value does not come back,
    // although nobody received it.
    EXPECT_EQ(returned, (std::vector<std::string>{"waiting 1", "waiting 2"}));
}

TEST(Channel, ReceiveWaitsForASenderOnAnotherThread) {
    auto [tx, rx] = make_channel<int>(1);
    asio::io_context io;
    auto received = asio::co_spawn(io, rx.receive(), asio::use_future);
    io.poll();  // the receive waits: nothing has been sent
    asio::thread_pool producer(1);
    // The sender moves into the coroutine's lambda and goes with it, which is what lets the last
    // receive of this test see the end.
    asio::co_spawn(
        producer, [tx = std::move(tx)]() mutable -> asio::awaitable<void> { co_await tx.send(42); }, asio::detached);
    io.run();
    EXPECT_EQ(received.get(), 42);
    producer.join();
    EXPECT_EQ(run(rx.receive()), std::nullopt);  // the producer's sender is gone
}

TEST(Channel, WaitingReceiveSeesTheEndWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(1);
    asio::io_context io;
    auto received = asio::co_spawn(io, rx.receive(), asio::use_future);
    io.poll();  // the receive waits: the sender is still there
    std::thread holder([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    io.run();
    EXPECT_EQ(received.get(), std::nullopt);
    holder.join();
}

TEST(Channel, CancelledReceiveTakesNothing) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>(4);
        // The operator cancels the side that loses. Index 0 would be a received item; index 1
        // means the yield finished first.
        auto outcome = co_await (rx.receive() || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        co_await tx.send(7);
        EXPECT_EQ(co_await rx.receive(), 7);
    }());
}

TEST(Channel, CancelledSendDoesNotEnqueue) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>(1);
        co_await tx.send(1);
        // The only place is taken by 1, so this send has to wait and loses to the yield.
        auto outcome = co_await (tx.send(2) || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_EQ(std::get<int>(rx.try_receive()), 1);
        EXPECT_TRUE(is_empty(rx.try_receive()));
        co_await tx.send(3);  // the withdrawn send left no claim on the room
        EXPECT_EQ(std::get<int>(rx.try_receive()), 3);
    }());
}

TEST(Channel, ReceiveCancelledAfterItsWakeUpTakesNothing) {
    auto [tx, rx] = make_channel<int>(1);
    // The callback sends 5 to make the waiting receive ready, yet the rival wins. The item must
    // then still be in the channel for try_receive.
    EXPECT_TRUE(test::rival_wins_over_ready(
        rx.receive(), [&tx](asio::io_context& io) { tx.send(5, asio::bind_executor(io, [](auto...) {})); }));
    EXPECT_EQ(std::get<int>(rx.try_receive()), 5);
}

TEST(Channel, ReceiveLosingToAFinishedRivalTakesNothing) {
    auto [tx, rx] = make_channel<int>(1);
    // With a plain callback as completion token the send starts right here, and the room is free,
    // so 8 is queued before the receive begins.
    tx.send(8, [](auto...) {});
    EXPECT_TRUE(run(test::finished_rival_wins(rx.receive())));
    EXPECT_EQ(std::get<int>(rx.try_receive()), 8);
}

// Producers on a pool, a consumer whose every receive races a short timer: each item must
// arrive exactly once and in its producer's order.
TEST(Channel, CancelledReceivesLoseNothingUnderLoad) {
    constexpr int producers = 3;
    constexpr int per_producer = 2000;
    // Four places for three producers with 2000 items each, so sends often have to wait as well.
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    asio::thread_pool pool(producers);
    for (int p = 0; p < producers; ++p) {
        asio::co_spawn(
            pool,
            [tx, p]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    co_await tx.send({p, i});
                }
            },
            asio::detached);
    }
    { auto gone = std::move(tx); }
    // next[p] is the index expected from producer p. If {1, 5} were lost, {1, 6} would arrive
    // while next[1] is still 5 and fail the check; a duplicate fails the same way.
    std::vector<int> next(producers, 0);
    int lost_races = 0;
    run([&]() -> asio::awaitable<void> {
        std::minstd_rand rng(1);
        for (;;) {
            // The timer runs for 0 to 19 microseconds, so it can fire before, during or after the
            // receive's wake-up.
            auto outcome = co_await (rx.receive() || sleep(std::chrono::microseconds(rng() % 20)));
            if (outcome.index() == 1) {
                ++lost_races;
                continue;
            }
            auto item = std::get<0>(std::move(outcome));
            if (!item) {
                break;
            }
            EXPECT_EQ(item->second, next[item->first]);
            next[item->first] = item->second + 1;
        }
    }());
    pool.join();
    // The order check cannot notice items missing at the end of a producer's run; the final counts
    // do.
    EXPECT_EQ(next, std::vector<int>(producers, per_producer));
    // Only recorded, not checked, since the number of lost races depends on thread timing.
    RecordProperty("lost_races", lost_races);
}

}  // namespace
}  // namespace korvel::sync
