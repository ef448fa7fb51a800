// A group of tasks that its owner awaits: the join waits for the close and for every task, a
// cancelled join ends the tasks and still waits for them, and a task's failure reaches the
// owner while its cancellation does not.
#include "sync/task_group.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;

// Waits until cancelled, then takes one more turn of the executor before it ends, as a task
// whose cancellation ends a wait it shares with another (`||`).
asio::awaitable<void> until_cancelled(int& ended) {
    struct Ends {
        int& ended;
        ~Ends() { ++ended; }
    } ends{ended};
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    asio::steady_timer also(executor, asio::steady_timer::time_point::max());
    co_await (never.async_wait(asio::use_awaitable) || also.async_wait(asio::use_awaitable));
}

asio::awaitable<void> finishes(int& ended) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++ended;
}

asio::awaitable<void> fails() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("a stream's answer failed");
}

class TaskGroupTest : public testing::Test {
protected:
    // Starts the owner's join; `joined` and `failure` tell how it came out.
    void join(TaskGroup& tasks) {
        asio::co_spawn(io_, tasks.join(), [this](std::exception_ptr e) {
            joined_ = true;
            failure_ = e;
        });
    }

    asio::io_context io_;
    bool joined_ = false;
    std::exception_ptr failure_;
};

TEST_F(TaskGroupTest, TheJoinWaitsForTheCloseAndForEveryTask) {
    TaskGroup tasks(io_.get_executor());
    int ended = 0;
    tasks.spawn(finishes(ended));
    tasks.spawn(until_cancelled(ended));
    join(tasks);
    io_.poll();
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(joined_) << "joined before the group was closed";

    tasks.close();  // the owner is done: what still runs is cancelled
    io_.run();
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(joined_);
    EXPECT_FALSE(failure_);

    tasks.spawn(finishes(ended));  // a latecomer is dropped unstarted
    io_.restart();
    io_.run();
    EXPECT_EQ(ended, 2);
}

// The owner's wait is cancelled (its connection shed, or the program's end): its tasks are
// cancelled and the join completes only once they have ended.
TEST_F(TaskGroupTest, ACancelledJoinEndsTheTasksAndWaitsForThem) {
    TaskGroup tasks(io_.get_executor());
    int ended = 0;
    tasks.spawn(until_cancelled(ended));
    tasks.spawn(until_cancelled(ended));
    std::optional<int> ended_at_join;
    asio::steady_timer owner_waits(io_, asio::steady_timer::time_point::max());
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await (tasks.join() && owner_waits.async_wait(asio::use_awaitable)); },
        [&](std::exception_ptr) { ended_at_join = ended; });
    io_.poll();
    owner_waits.cancel();  // the owner's other branch fails: `&&` cancels the join
    io_.run();
    EXPECT_EQ(ended_at_join, 2);
}

TEST_F(TaskGroupTest, ATasksFailureComesOutOfTheJoinItsCancellationDoesNot) {
    int ended = 0;
    {
        TaskGroup tasks(io_.get_executor());
        tasks.spawn(until_cancelled(ended));
        join(tasks);
        tasks.close();
        io_.run();
        EXPECT_TRUE(joined_);
        EXPECT_FALSE(failure_);
    }
    joined_ = false;
    TaskGroup tasks(io_.get_executor());
    tasks.spawn(fails());
    tasks.spawn(finishes(ended));
    join(tasks);
    tasks.close();
    io_.restart();
    io_.run();
    ASSERT_TRUE(joined_);
    ASSERT_TRUE(failure_);
    try {
        std::rethrow_exception(failure_);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "a stream's answer failed");
    }
}

TEST_F(TaskGroupTest, AGroupThatGoesCancelsItsTasks) {
    int ended = 0;
    {
        TaskGroup tasks(io_.get_executor());
        tasks.spawn(until_cancelled(ended));
        io_.poll();
    }
    io_.run();
    EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace korvel::sync
