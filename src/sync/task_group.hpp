#pragma once
// Tasks on one executor that their owner awaits, as a nursery holds its children.
//
//   sync::TaskGroup tasks(executor);
//   tasks.spawn(answer(stream));           // runs beside the owner
//   co_await (serve() && tasks.join());    // serve() calls tasks.close() when it is done
//
// Each task is spawned with a cancellation slot of its own. Closing the group cancels the
// tasks still running; one spawned later is dropped unstarted. `join` completes once the
// group is closed and every task has ended. A cancelled `join` closes the group and still completes
// only once its tasks have ended, so a task never outlives its owner's wait. A task's
// exception other than its cancellation comes out of `join` (the first one, once all have
// ended). Used from the executor's thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace korvel::sync {

namespace asio = boost::asio;

class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Closes the group: the tasks still running are cancelled and end on their own.
    ~TaskGroup();

    void spawn(asio::awaitable<void> task);
    void close();
    asio::awaitable<void> join();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel::sync
