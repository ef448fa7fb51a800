#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = sync::make_channel<Bytes>(128);
//   SendResult<Bytes> sent = co_await tx.send(std::move(bytes)); // waits while full
//   std::optional<Bytes> item = co_await rx.receive();            // nullopt: channel ended
//
// Rules: items queued before the last Sender goes are all delivered, then the Receiver sees
// the end. Once the Receiver is gone every send fails and hands its value back, including
// sends that were waiting for room; queued items are discarded with the Receiver. Senders
// waiting for room are served in FIFO order. All members are thread-safe.
//
// A task that waits on one end and on something else as well (a device loop waits for the
// page and for the registry) waits on the end with async_wait_ready / async_wait_room and has
// the other thing wake that wait through the end's Waker.
//
// Cancellation (per-operation slot, or `||` from awaitable_operators):
// - send: a waiting send is withdrawn and completes with operation_aborted (with use_awaitable
//   an exception); its value is not enqueued. A send that already got room is not undone,
//   even if `||` then reports a rival that had finished before it.
// - receive: completes with operation_aborted (an exception) and takes no item, even when
//   its wake-up was already on its way, provided the awaiting coroutine runs on a
//   single-threaded executor or strand.
// After a coroutine has been cancelled, its further receives throw at once without taking.
// A moved-from Sender or Receiver may only be destroyed or assigned to.

#include "sync/detail/parked.hpp"
#include "sync/detail/ready_state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace korvel::sync {

namespace asio = boost::asio;

// A send that found the receiving end gone; the value comes back undelivered.
template <typename T>
struct SendError {
    T value;

    static constexpr std::string_view message() { return "channel closed"; }
};

template <typename T>
using SendResult = boost::system::result<void, SendError<T>>;

using boost::system::error_code;

// Outcomes of try_receive besides an item.
struct Empty {};  // nothing queued, senders remain
struct Ended {};  // nothing queued and every Sender is gone

template <typename T>
using TryReceive = std::variant<T, Empty, Ended>;

namespace detail {

template <typename T>
class ChannelState final : public MultiSenderState {
public:
    using SendSignature = void(error_code, SendResult<T>);

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    template <typename Handler>
    void send(T value, Handler handler) {
        const WaiterId id = new_waiter_id();
        cancel_on_signal<&ChannelState::cancel_send>(handler, self(), id);
        Parked<SendSignature> op(std::move(handler));
        SendResult<T> result;
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_) {
                result = closed(std::move(value));
            } else if (items_.size() < capacity_) {
                items_.push_back(std::move(value));
                woken = waiters_.take_all();
            } else {
                blocked_.push({id, std::move(op), std::move(value)});
                return;
            }
        }
        complete_all(std::move(woken), error_code{});
        std::move(op).complete(error_code{}, std::move(result));
    }

    // A send that never waits, for a sender that knows there is room: a one-shot's only send,
    // or the only sender's after it has seen room.
    SendResult<T> put(T value) {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_) {
                return closed(std::move(value));
            }
            assert(items_.size() < capacity_);
            items_.push_back(std::move(value));
            woken = waiters_.take_all();
        }
        complete_all(std::move(woken), error_code{});
        return {};
    }

    TryReceive<T> try_receive() {
        std::optional<typename Blocked::Waiter> admitted;
        std::optional<T> item;
        ReadyWaiters::Waiters roomy;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                if (senders_ == 0) {
                    return Ended{};
                }
                return Empty{};
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            admitted = blocked_.pop();
            if (admitted) {
                items_.push_back(std::move(admitted->payload));
            } else {
                roomy = room_waiters_.take_all();
            }
        }
        if (admitted) {
            std::move(admitted->op).complete(error_code{}, SendResult<T>{});
        }
        complete_all(std::move(roomy), error_code{});
        return std::move(*item);
    }

    // Whether a send would not wait now: there is room, or the receiver has gone.
    bool room() {
        std::lock_guard lock(mutex_);
        return !receiver_ || items_.size() < capacity_;
    }

    // Completes with success once room() holds (at once, by posting, if it already does) or
    // wake_room() is called; with operation_aborted when cancelled.
    template <typename Handler>
    void wait_room(Handler handler) {
        const WaiterId id = new_waiter_id();
        cancel_on_signal<&ChannelState::cancel_room>(handler, self(), id);
        Parked<void(error_code)> op(std::move(handler));
        {
            std::lock_guard lock(mutex_);
            if (receiver_ && items_.size() >= capacity_) {
                room_waiters_.push({id, std::move(op)});
                return;
            }
        }
        std::move(op).complete(error_code{});
    }

    void wake_room() {
        ReadyWaiters::Waiters woken;
        {
            std::lock_guard lock(mutex_);
            woken = room_waiters_.take_all();
        }
        complete_all(std::move(woken), error_code{});
    }

    void drop_receiver() {
        std::deque<T> discarded;
        typename Blocked::Waiters refused;
        ReadyWaiters::Waiters orphans;
        ReadyWaiters::Waiters roomy;
        {
            std::lock_guard lock(mutex_);
            receiver_ = false;
            discarded = std::exchange(items_, {});
            refused = blocked_.take_all();
            orphans = waiters_.take_all();
            roomy = room_waiters_.take_all();
        }
        for (auto& w : refused) {
            std::move(w.op).complete(error_code{}, closed(std::move(w.payload)));
        }
        complete_all(std::move(orphans), error_code{asio::error::operation_aborted});
        complete_all(std::move(roomy), error_code{});
    }

private:
    using Blocked = WaitList<SendSignature, T>;

    static SendResult<T> closed(T value) {
        return SendResult<T>(boost::system::in_place_error, SendError<T>{std::move(value)});
    }

    std::shared_ptr<ChannelState> self() { return std::static_pointer_cast<ChannelState>(shared_from_this()); }

    bool ready() const override { return !items_.empty() || senders_ == 0; }

    void cancel_send(WaiterId id) {
        std::optional<typename Blocked::Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = blocked_.take(id);
        }
        if (waiter) {
            std::move(waiter->op).complete(asio::error::operation_aborted, closed(std::move(waiter->payload)));
        }
    }

    void cancel_room(WaiterId id) {
        std::optional<ReadyWaiters::Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = room_waiters_.take(id);
        }
        if (waiter) {
            std::move(waiter->op).complete(asio::error::operation_aborted);
        }
    }

    const std::size_t capacity_;
    std::deque<T> items_;
    bool receiver_ = true;
    Blocked blocked_;            // non-empty only while items_ is full
    ReadyWaiters room_waiters_;  // the same
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class OneShotSender;

// Wakes the waits of one end of a channel (async_wait_ready, or async_wait_room), from any
// thread, as if what they wait for had come. Does nothing once the channel has gone.
template <typename T>
class Waker {
public:
    void wake() const {
        if (auto state = state_.lock()) {
            if (room_) {
                state->wake_room();
            } else {
                state->wake();
            }
        }
    }

private:
    friend class Sender<T>;
    friend class Receiver<T>;
    Waker(std::weak_ptr<detail::ChannelState<T>> state, bool room) : state_(std::move(state)), room_(room) {}

    std::weak_ptr<detail::ChannelState<T>> state_;
    bool room_;
};

// One sending end. Copying makes another sending end; the channel ends for the receiver once
// every copy is gone and the queue is drained.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { state_->add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) {
            state_->drop_sender();
        }
    }

    // Completes with success once the value is queued (waiting while the channel is full),
    // or with SendError holding the value once the receiver is gone.
    // Signature: void(error_code, SendResult<T>); error_code is set only on cancellation.
    template <typename Token = asio::use_awaitable_t<>>
    auto send(T value, Token&& token = {}) {
        return asio::async_initiate<Token, typename detail::ChannelState<T>::SendSignature>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state, T v) {
                state->send(std::move(v), std::move(handler));
            },
            token, state_, std::move(value));
    }

    // Whether a send would not wait now: there is room, or the receiver has gone.
    bool room() const { return state_->room(); }

    // Queues `value` without waiting; only for the one sender of a channel, after room().
    SendResult<T> send_now(T value) { return state_->put(std::move(value)); }

    // Completes (void(error_code)) once room() holds or a Waker of this end has been used;
    // operation_aborted on cancellation.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_wait_room(Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) { state->wait_room(std::move(handler)); },
            token, state_);
    }

    Waker<T> waker() const { return Waker<T>(state_, true); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    friend class OneShotSender<T>;

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The single receiving end; move-only. Dropping it discards queued items and fails senders.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver(std::move(other)).swap(*this);
        return *this;
    }
    ~Receiver() {
        if (state_) {
            state_->drop_receiver();
        }
    }

    // The next item, or nullopt once the channel has ended. Awaitable only.
    asio::awaitable<std::optional<T>> receive() {
        return detail::take_when_ready(
            [state = state_]() -> std::optional<std::optional<T>> {
                auto r = state->try_receive();
                if (auto* item = std::get_if<T>(&r)) {
                    return std::optional<T>(std::move(*item));
                }
                if (std::holds_alternative<Ended>(r)) {
                    // Made in place: GCC 12 takes a disengaged temporary's copy for a read of
                    // its uninitialised value (-Wmaybe-uninitialized).
                    return std::optional<std::optional<T>>(std::in_place);
                }
                return std::nullopt;
            },
            [state = state_] { return state->async_wait_ready(asio::use_awaitable); });
    }

    // Never waits.
    TryReceive<T> try_receive() { return state_->try_receive(); }

    // Completes (void(error_code)) once an item is queued, the channel has ended or a Waker of
    // this end has been used, taking nothing; operation_aborted on cancellation.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        return state_->async_wait_ready(std::forward<Token>(token));
    }

    Waker<T> waker() const { return Waker<T>(state_, false); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void swap(Receiver& other) noexcept { std::swap(state_, other.state_); }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvel::sync
