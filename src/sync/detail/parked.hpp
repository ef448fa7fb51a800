#pragma once
// A suspended asynchronous operation and the bookkeeping every primitive of this module
// shares: type-erased handlers completed by posting, per-operation cancellation, FIFO lists.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace korvel::sync::detail {

namespace asio = boost::asio;

// A parked operation: its completion handler and the outstanding work that keeps the
// handler's executor alive while it waits. Completing it posts the handler to that executor,
// so it never runs inside the call that completes it (nor under the caller's lock).
template <typename Signature>
class Parked;

template <typename... Args>
class Parked<void(Args...)> {
public:
    template <typename Handler>
    explicit Parked(Handler&& handler)
        : op_(std::make_unique<Op<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    void complete(Args... args) && {
        auto op = std::move(op_);
        op->post(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };

    template <typename Handler>
    struct Op final : Base {
        explicit Op(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

        void post(Args... args) override {
            asio::post(asio::append(std::move(handler), std::move(args)...));
            work.reset();
        }

        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    std::unique_ptr<Base> op_;
};

// Identifies one parked operation within its primitive, so that a late cancellation finds
// nothing instead of a newer waiter.
using WaiterId = std::uint64_t;

inline WaiterId new_waiter_id() {
    static std::atomic<WaiterId> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Installed in the operation's cancellation slot. It holds the state weakly: the slot may
// outlive both the operation and the primitive.
template <typename State, void (State::*Cancel)(WaiterId)>
struct Canceller {
    // A constructor, not an aggregate: the slot constructs it with parentheses.
    Canceller(std::weak_ptr<State> s, WaiterId i) : state(std::move(s)), id(i) {}

    std::weak_ptr<State> state;
    WaiterId id;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto s = state.lock()) {
            ((*s).*Cancel)(id);
        }
    }
};

// Must run before the waiter becomes visible to other threads: once it is, the operation
// may complete and its owner reuse the slot concurrently.
template <auto Cancel, typename State, typename Handler>
void cancel_on_signal(const Handler& handler, const std::shared_ptr<State>& state, WaiterId id) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.template emplace<Canceller<State, Cancel>>(std::weak_ptr<State>(state), id);
    }
}

// FIFO of parked operations, each with an optional payload (a waiting sender's value).
// Not synchronised: the owning state guards it with its own mutex.
template <typename Signature, typename Payload = std::monostate>
class WaitList {
public:
    struct Waiter {
        WaiterId id;
        Parked<Signature> op;
        Payload payload{};
    };
    using Waiters = std::deque<Waiter>;

    bool empty() const { return waiters_.empty(); }

    void push(Waiter w) { waiters_.push_back(std::move(w)); }

    std::optional<Waiter> pop() {
        if (waiters_.empty()) {
            return std::nullopt;
        }
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        return w;
    }

    std::optional<Waiter> take(WaiterId id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                Waiter w = std::move(*it);
                waiters_.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }

    Waiters take_all() { return std::exchange(waiters_, {}); }

private:
    Waiters waiters_;
};

// Completes every waiter of a list taken out from under the lock.
template <typename Waiters, typename... Args>
void complete_all(Waiters waiters, const Args&... args) {
    for (auto& w : waiters) {
        std::move(w.op).complete(args...);
    }
}

}  // namespace korvel::sync::detail
