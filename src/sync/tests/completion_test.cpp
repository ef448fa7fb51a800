#include "support.hpp"
#include "sync/channel.hpp"
#include "sync/completion.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;

TEST(Completion, CompletesWhenTheSenderIsDroppedOnAnotherThread) {
    auto [done, finished] = make_completion();
    asio::io_context io;
    auto waited = asio::co_spawn(io, finished.wait(), asio::use_future);
    io.poll();  // the wait is parked: the sender is still there
    std::thread holder([done = std::move(done)]() mutable { auto gone = std::move(done); });
    io.run();
    EXPECT_NO_THROW(waited.get());
    holder.join();
}

TEST(Completion, ExplicitCompleteReleasesLaterWaitsAtOnce) {
    auto [done, finished] = make_completion();
    done.complete();
    run(finished.wait());
    run(finished.wait());
}

TEST(Completion, CancelledWaitCanBeAwaitedAgain) {
    run([]() -> asio::awaitable<void> {
        auto [done, finished] = make_completion();
        auto outcome = co_await (finished.wait() || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        { auto gone = std::move(done); }
        co_await finished.wait();
    }());
}

// A one-shot sender travels through a channel as a request; it completes its receiver when
// the request is served, when a send fails because the channel's receiver is gone, and when
// the request is discarded with a queue nobody drains.
TEST(Completion, CompletesWhereverTheRequestEnds) {
    auto done = [](CompletionReceiver& r) {
        return test::completes_at_once([&r](auto token) { r.wait(std::move(token)); });
    };
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<CompletionSender>(1);
        auto [served, served_done] = make_completion();
        co_await tx.send(std::move(served));
        EXPECT_FALSE(done(served_done)) << "completed while the request was queued";
        { auto request = co_await rx.receive(); }
        EXPECT_TRUE(done(served_done));

        auto [discarded, discarded_done] = make_completion();
        co_await tx.send(std::move(discarded));
        { auto gone = std::move(rx); }
        EXPECT_TRUE(done(discarded_done));

        auto [refused, refused_done] = make_completion();
        auto sent = co_await tx.send(std::move(refused));
        EXPECT_FALSE(sent);
        EXPECT_FALSE(done(refused_done)) << "completed while the refused send still held the request";
        { auto returned = std::move(sent); }
        EXPECT_TRUE(done(refused_done));
    }());
}

}  // namespace
}  // namespace korvel::sync
