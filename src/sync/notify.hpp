#pragma once
// Channel of empty wake-up messages that never makes a sender wait.
//
//   auto [tx, rx] = sync::make_notify_channel();   // buffer of one message
//   tx.try_send();                                  // any thread; false when refused
//   while (co_await rx.receive()) { ... }           // false once every sender is gone
//
// Room: `buffer` messages, plus one waiting message per sending handle. A send that takes
// the queue past `buffer` parks its handle: a parked handle is refused until the consumer
// takes a message, which unparks the oldest parked handle. Every copy of a NotifySender is
// a handle of its own. Sends are refused, too, once the receiver is gone.

#include "sync/detail/ready_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace korvel::sync {

namespace asio = boost::asio;

namespace detail {
class NotifyState;
struct NotifyHandle;
}  // namespace detail

class NotifyReceiver;

// Copyable; thread-safe.
class NotifySender {
public:
    NotifySender(const NotifySender& other);
    NotifySender(NotifySender&& other) noexcept = default;
    NotifySender& operator=(NotifySender other) noexcept;
    ~NotifySender();

    // Never waits. True when a message was queued.
    bool try_send();

private:
    friend std::pair<NotifySender, NotifyReceiver> make_notify_channel(std::size_t buffer);
    explicit NotifySender(std::shared_ptr<detail::NotifyState> state);

    std::shared_ptr<detail::NotifyState> state_;
    std::shared_ptr<detail::NotifyHandle> handle_;
};

// Move-only; belongs to one task.
class NotifyReceiver {
public:
    NotifyReceiver(NotifyReceiver&& other) noexcept = default;
    NotifyReceiver& operator=(NotifyReceiver&& other) noexcept;
    ~NotifyReceiver();

    // True for a message; false, at once, when no message is queued and every sender is gone.
    // A cancelled receive (operation_aborted, thrown) takes no message. Awaitable only.
    asio::awaitable<bool> receive();

    // Takes a queued message without waiting; false when none is queued.
    bool try_receive();

private:
    friend std::pair<NotifySender, NotifyReceiver> make_notify_channel(std::size_t buffer);
    explicit NotifyReceiver(std::shared_ptr<detail::NotifyState> state);

    std::shared_ptr<detail::NotifyState> state_;
};

std::pair<NotifySender, NotifyReceiver> make_notify_channel(std::size_t buffer = 1);

}  // namespace korvel::sync
