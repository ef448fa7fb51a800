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

}  // namespace
}  // namespace korvel::sync
