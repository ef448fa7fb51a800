#include "sync/channel.hpp"
#include "sync/completion.hpp"
#include "support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace korvel::sync {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run;
using test::sleep;

TEST(Completion, CompletesWhenTheSenderIsDroppedOnAnotherThread) {
    auto [done, finished] = make_completion();
    std::thread holder([done = std::move(done)]() mutable {
        std::this_thread::sleep_for(2ms);
        auto gone = std::move(done);
    });
    run(finished.wait());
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
        auto outcome = co_await (finished.wait() || sleep(1ms));
        EXPECT_EQ(outcome.index(), 1u);
        { auto gone = std::move(done); }
        co_await finished.wait();
    }());
}

// A one-shot sender travels through a channel as a request; it completes its receiver when
// the request is served, when a send fails because the channel's receiver is gone, and when
// the request is discarded with a queue nobody drains.
TEST(Completion, CompletesWhereverTheRequestEnds) {
    // A lost completion would otherwise hang the test.
    auto completes = [](CompletionReceiver& r) -> asio::awaitable<void> {
        auto outcome = co_await (r.wait() || sleep(10s));
        EXPECT_EQ(outcome.index(), 0u);
    };
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<CompletionSender>(1);
        auto [served, served_done] = make_completion();
        co_await tx.send(std::move(served));
        { auto request = co_await rx.receive(); }
        co_await completes(served_done);

        auto [discarded, discarded_done] = make_completion();
        co_await tx.send(std::move(discarded));
        { auto gone = std::move(rx); }
        co_await completes(discarded_done);

        auto [refused, refused_done] = make_completion();
        auto sent = co_await tx.send(std::move(refused));
        EXPECT_FALSE(sent);
        { auto returned = std::move(sent); }
        co_await completes(refused_done);
    }());
}

}  // namespace
}  // namespace korvel::sync
