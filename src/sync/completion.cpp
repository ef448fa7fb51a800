/*
 * Raises a flag once and wakes the waits parked in ReadyState. Both ends share one state.
 * Releasing the sending end moves its pointer out first, so a second release finds null and does
 * nothing.
 */
#include "sync/completion.hpp"

namespace korvel::sync {
namespace detail {

class CompletionState final : public ReadyState {
public:
    void complete() {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            // Raising the flag and emptying the list under one lock loses no wait: one parked
            // earlier is taken here, a later one sees ready() true and completes without parking.
            done_ = true;
            woken = waiters_.take_all();
        }
        complete_all(std::move(woken), error_code{});
    }

private:
    bool ready() const override { return done_; }

    bool done_ = false;
};

}  // namespace detail

CompletionSender::CompletionSender(std::shared_ptr<detail::CompletionState> state) : state_(std::move(state)) {}

CompletionSender& CompletionSender::operator=(CompletionSender&& other) noexcept {
    if (this != &other) {
        complete();
        state_ = std::move(other.state_);
    }
    return *this;
}

void CompletionSender::complete() {
    if (auto state = std::move(state_)) {
        state->complete();
    }
}

CompletionReceiver::CompletionReceiver(std::shared_ptr<detail::CompletionState> state) : state_(std::move(state)) {}

detail::ReadyState* CompletionReceiver::state() const { return state_.get(); }

std::pair<CompletionSender, CompletionReceiver> make_completion() {
    auto state = std::make_shared<detail::CompletionState>();
    return {CompletionSender(state), CompletionReceiver(state)};
}

}  // namespace korvel::sync
