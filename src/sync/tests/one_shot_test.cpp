#include "support.hpp"
#include "sync/one_shot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace korvel::sync {
namespace {

using test::run;

// The value, then what the next receive gets.
asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> receive_twice(
    OneShotReceiver<std::string>& rx) {
    auto value = co_await rx.receive();
    co_return std::pair(std::move(value), co_await rx.receive());
}

TEST(OneShot, ReceiveWaitsForTheValueFromAnotherThreadAndThenSeesTheEnd) {
    auto [tx, rx] = make_one_shot<std::string>();
    asio::io_context io;
    auto received = asio::co_spawn(io, receive_twice(rx), asio::use_future);
    io.poll();  // the receive waits: nothing was sent yet
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("turn")); });
    io.run();
    sender.join();
    EXPECT_EQ(received.get(), std::pair(std::optional<std::string>("turn"), std::optional<std::string>()));
}

TEST(OneShot, ASenderThatGoesWithoutSendingEndsTheWait) {
    auto [tx, rx] = make_one_shot<int>();
    asio::io_context io;
    auto received = asio::co_spawn(io, rx.receive(), asio::use_future);
    io.poll();
    std::thread holder([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    io.run();
    holder.join();
    EXPECT_EQ(received.get(), std::nullopt);
}

// What a one-shot carries may own something (a path's turn): it must come back to the sender
// when nobody is there, and go with the receiver when it was never taken.
TEST(OneShot, AValueNobodyTakesIsHandedBackOrDestroyedWithTheReceiver) {
    auto owned = std::make_shared<int>(7);
    {
        auto [tx, rx] = make_one_shot<std::shared_ptr<int>>();
        { auto gone = std::move(rx); }
        auto sent = std::move(tx).send(owned);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().value, owned);
    }
    EXPECT_EQ(owned.use_count(), 1);

    auto [tx, rx] = make_one_shot<std::shared_ptr<int>>();
    EXPECT_TRUE(std::move(tx).send(owned));
    EXPECT_EQ(owned.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(OneShot, ACancelledReceiveLeavesTheValueForTheNext) {
    run([]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [tx, rx] = make_one_shot<int>();
        auto outcome = co_await (rx.receive() || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_TRUE(std::move(tx).send(3));
        EXPECT_EQ(co_await rx.receive(), 3);
    }());
}

}  // namespace
}  // namespace korvel::sync
