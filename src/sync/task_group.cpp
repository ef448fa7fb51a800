#include "sync/task_group.hpp"

#include "sync/cancelled.hpp"
#include "sync/detail/parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <list>
#include <optional>
#include <utility>

namespace korvel::sync {

struct TaskGroup::State {
    explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

    void close() {
        if (closed) return;
        closed = true;
        // A cancellation completes what it cancels by posting: no task ends inside this loop.
        for (auto& task : tasks) task.emit(asio::cancellation_type::terminal);
        finish_if_done();
    }

    void finish_if_done() {
        if (!closed || !tasks.empty() || !joiner) return;
        auto joined = std::move(*joiner);
        joiner.reset();
        std::move(joined).complete(std::exchange(failure, nullptr));
    }

    const asio::any_io_executor executor;
    // One signal per running task, bound to its slot: a node goes once its task has ended.
    std::list<asio::cancellation_signal> tasks;
    bool closed = false;
    std::exception_ptr failure;  // the first task's that was not a cancellation
    std::optional<detail::Parked<void(std::exception_ptr)>> joiner;
};

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup::~TaskGroup() { state_->close(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
    auto& state = *state_;
    if (state.closed) return;  // dropped unstarted, as if cancelled before its first step
    // Spawned from the executor's thread, the task may run, and even end, before co_spawn
    // returns: nothing of it is touched afterwards.
    auto signal = state.tasks.emplace(state.tasks.end());
    asio::co_spawn(state.executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [state = state_, signal](std::exception_ptr e) {
                       if (e && !state->failure && !cancelled(e)) state->failure = e;
                       state->tasks.erase(signal);
                       state->finish_if_done();
                   }));
}

void TaskGroup::close() { state_->close(); }

asio::awaitable<void> TaskGroup::join() {
    // A named object: GCC 12 destroys a lambda temporary twice when it is an argument inside a
    // co_await expression.
    auto park = [state = state_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Left in the slot once the join has completed, where a late cancellation finds the
        // group closed already.
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
                if (auto s = weak.lock(); s && type != asio::cancellation_type::none) s->close();
            });
        state->joiner.emplace(std::move(handler));
        state->finish_if_done();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(park, asio::use_awaitable);
}

}  // namespace korvel::sync
