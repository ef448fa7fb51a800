#pragma once
// One value from one side to the other, or the news that none will come.
//
//   auto [tx, rx] = sync::make_one_shot<Turn>();
//   SendResult<Turn> sent = std::move(tx).send(std::move(turn)); // never waits
//   std::optional<Turn> got = co_await rx.receive();              // nullopt: none will come
//
// A channel with one slot and one sending end, which a send uses up: the receiver gets the
// value, or the end once the sender has gone without sending. A send fails, handing the value
// back, once the receiver is gone. The receiving end is a plain Receiver.

#include "sync/channel.hpp"

#include <utility>

namespace korvel::sync {

template <typename T>
using OneShotReceiver = Receiver<T>;

// Move-only. A moved-from or used-up sender may only be destroyed or assigned to.
template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept = default;

    SendResult<T> send(T value) && {
        Sender<T> sender = std::move(sender_);
        return sender.state_->put(std::move(value));
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();

    explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}

    Sender<T> sender_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto [tx, rx] = make_channel<T>(1);
    return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace korvel::sync
