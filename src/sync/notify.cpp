/*
 * Implements a channel whose messages are only a count: sending raises it and wakes waiting
 * receivers, receiving lowers it. Both ends share one state, and its mutex guards the count, the
 * list of parked handles and each handle's flag. A receive waits for readiness and then polls
 * under the lock, looping if nothing is there. The sender count starts at one for the first
 * sender; copies add to it and destructors subtract, which is how the receiver learns of the end.
 */
#include "sync/notify.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>

namespace korvel::sync {
namespace detail {

// Per sending handle; read and written under the channel's mutex only.
struct NotifyHandle {
    bool parked = false;
};

class NotifyState final : public MultiSenderState {
public:
    explicit NotifyState(std::size_t buffer) : buffer_(buffer) {}

    bool try_send(const std::shared_ptr<NotifyHandle>& handle) {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_ || handle->parked) {
                return false;
            }
            // The list of parked handles is as long as the excess of queued_ over buffer_. With a
            // buffer of 1, one handle's first send gives 1, its second gives 2 and parks it, and
            // its third is refused until a receive.
            if (++queued_ > buffer_) {
                handle->parked = true;
                parked_.push_back(handle);
            }
            woken = waiters_.take_all();
        }
        complete_all(std::move(woken), error_code{});
        return true;
    }

    // True: a message taken; false: ended; nullopt: nothing yet.
    std::optional<bool> try_receive() {
        std::lock_guard lock(mutex_);
        if (queued_ > 0) {
            --queued_;
            // A handle that is gone still holds its place, so that room is returned in order.
            if (!parked_.empty()) {
                parked_.front()->parked = false;
                parked_.pop_front();
            }
            return true;
        }
        // Checked after the queue, so messages left by departed senders are delivered before the
        // end is reported.
        if (senders_ == 0) {
            return false;
        }
        return std::nullopt;
    }

    void drop_receiver() {
        ReadyWaiters::Waiters orphans;
        {
            std::lock_guard lock(mutex_);
            receiver_ = false;
            queued_ = 0;
            parked_.clear();
            orphans = waiters_.take_all();
        }
        complete_all(std::move(orphans), error_code{asio::error::operation_aborted});
    }

private:
    bool ready() const override { return queued_ > 0 || senders_ == 0; }

    const std::size_t buffer_;
    std::size_t queued_ = 0;
    bool receiver_ = true;
    std::deque<std::shared_ptr<NotifyHandle>> parked_;  // oldest first
};

}  // namespace detail

NotifySender::NotifySender(std::shared_ptr<detail::NotifyState> state)
    : state_(std::move(state)), handle_(std::make_shared<detail::NotifyHandle>()) {}

NotifySender::NotifySender(const NotifySender& other)
    : state_(other.state_), handle_(std::make_shared<detail::NotifyHandle>()) {
    if (state_) {
        state_->add_sender();
    }
}

// The parameter leaves with the old state, and its destructor drops that sender.
NotifySender& NotifySender::operator=(NotifySender other) noexcept {
    std::swap(state_, other.state_);
    std::swap(handle_, other.handle_);
    return *this;
}

NotifySender::~NotifySender() {
    // Null after a move, so a moved-from sender is not counted out twice.
    if (state_) {
        state_->drop_sender();
    }
}

bool NotifySender::try_send() { return state_ && state_->try_send(handle_); }

NotifyReceiver::NotifyReceiver(std::shared_ptr<detail::NotifyState> state) : state_(std::move(state)) {}

NotifyReceiver& NotifyReceiver::operator=(NotifyReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->drop_receiver();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

NotifyReceiver::~NotifyReceiver() {
    if (state_) {
        state_->drop_receiver();
    }
}

asio::awaitable<bool> NotifyReceiver::receive() {
    // The lambdas own the state, so a suspended receive survives the receiver's destruction and
    // ends with operation_aborted.
    return detail::take_when_ready([state = state_] { return state->try_receive(); },
                                   [state = state_] { return state->async_wait_ready(asio::use_awaitable); });
}

bool NotifyReceiver::try_receive() { return state_->try_receive().value_or(false); }

std::pair<NotifySender, NotifyReceiver> make_notify_channel(std::size_t buffer) {
    auto state = std::make_shared<detail::NotifyState>(buffer);
    return {NotifySender(state), NotifyReceiver(state)};
}

}  // namespace korvel::sync
