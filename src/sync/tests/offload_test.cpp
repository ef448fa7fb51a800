/*
 * Checks that offload runs a callable on the given executor and brings its value or exception back
 * to the awaiting coroutine. The worker is a pool with one thread, so its calls run one after the
 * other. For the cancelled wait, the result object logs its own destruction with the thread it
 * happened on, which shows when and where an abandoned result ends.
 */
#include "support.hpp"
#include "sync/offload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;

// What happened on which thread, in order.
class Events {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(what), std::this_thread::get_id()});
    }
    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // adding.
    std::vector<std::pair<std::string, std::thread::id>> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::thread::id>> events_;
};

// A result that owns something: its end is an event.
class Owner {
public:
    explicit Owner(std::shared_ptr<Events> events) : events_(std::move(events)) {}
    Owner(Owner&& other) noexcept = default;
    ~Owner() {
        // The defaulted move empties the source's pointer, so moved-from objects stay silent and
        // one result logs one event however often it is moved.
        if (events_) events_->add("result destroyed");
    }

private:
    std::shared_ptr<Events> events_;
};

TEST(Offload, RunsTheCallOnItsExecutorAndResumesOnTheCallers) {
    asio::thread_pool worker(1);
    std::thread::id called_on;
    std::thread::id resumed_on;
    auto call = [&] {
        called_on = std::this_thread::get_id();
        return 42;
    };
    const int result = run([&]() -> asio::awaitable<int> {
        int r = co_await offload(worker.get_executor(), call);
        resumed_on = std::this_thread::get_id();
        co_return r;
    }());
    EXPECT_EQ(result, 42);
    EXPECT_NE(called_on, std::this_thread::get_id());
    // run drives the coroutine on the test's own thread, so the code after the co_await must be
    // back there.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Offload, HandsTheCallsExceptionToTheAwaiter) {
    asio::thread_pool worker(1);
    auto call = []() -> int { throw std::runtime_error("library failed"); };
    EXPECT_THROW(run(offload(worker.get_executor(), call)), std::runtime_error);
}

// The wait is given up while the call is still blocked; the call's result is destroyed on
// the worker before the call queued after it runs.
TEST(Offload, CancelledWaitEndsAtOnceAndTheResultGoesBeforeTheNextCall) {
    asio::thread_pool worker(1);
    auto events = std::make_shared<Events>();
    std::promise<void> unblock;
    // A shared_future can be copied, unlike a future, so the lambda stays copyable.
    auto blocked = [&events, go = unblock.get_future().share()] {
        go.wait();
        return Owner(events);
    };
    asio::io_context io;
    auto rival_won = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
            auto outcome = co_await (offload(worker.get_executor(), blocked) || test::yield());
            co_return outcome.index() == 1;
        },
        asio::use_future);
    // The context runs on a second thread so that the test's thread can put a time limit on the
    // wait.
    std::thread caller([&io] { io.run(); });
    // A wait that is not given up ends only after the call, which is still blocked.
    if (rival_won.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Both steps are needed before failing: the pool cannot finish while its call is blocked,
        // and destroying a joinable std::thread terminates the program.
        unblock.set_value();
        caller.join();
        FAIL() << "the cancelled wait waited for the call";
    }
    caller.join();
    EXPECT_TRUE(rival_won.get());
    // The call logs nothing until it returns, so an empty log proves that the wait ended first.
    EXPECT_TRUE(events->all().empty()) << "the call was not still blocked";

    std::thread::id worker_thread;
    // Queued behind the blocked call on the only worker thread, so it cannot run until that call
    // has returned.
    asio::post(worker, [&] {
        worker_thread = std::this_thread::get_id();
        events->add("next call");
    });
    unblock.set_value();
    // Waits for both calls, after which worker_thread can be read without a lock.
    worker.join();
    auto happened = events->all();
    ASSERT_EQ(happened.size(), 2u);
    EXPECT_EQ(happened[0].first, "result destroyed");
    EXPECT_EQ(happened[0].second, worker_thread);
    EXPECT_EQ(happened[1].first, "next call");
}

}  // namespace
}  // namespace korvel::sync
