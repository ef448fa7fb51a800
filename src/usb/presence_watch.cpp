#include "usb/presence_watch.hpp"

#include <atomic>
#include <cstddef>
#include <utility>

#include "sync/notify.hpp"

namespace korvel::usb {
namespace detail {

struct WatchState {
    std::atomic<std::size_t> held{0};
    // One wake-up per first watch; a first watch taken while one is still queued adds none.
    std::pair<sync::NotifySender, sync::NotifyReceiver> wake = sync::make_notify_channel(1);
};

}  // namespace detail

PresenceWatch& PresenceWatch::operator=(PresenceWatch&& other) noexcept {
    PresenceWatch(std::move(other)).state_.swap(state_);
    return *this;
}

PresenceWatch::~PresenceWatch() {
    if (state_) --state_->held;
}

PresenceWatches::PresenceWatches() : state_(std::make_shared<detail::WatchState>()) {}

PresenceWatch PresenceWatches::watch() const {
    if (state_->held++ == 0) state_->wake.first.try_send();
    return PresenceWatch(state_);
}

bool PresenceWatches::watched() const { return state_->held > 0; }

boost::asio::awaitable<void> PresenceWatches::first_taken() const {
    const auto state = state_;
    co_await state->wake.second.receive();
}

}  // namespace korvel::usb
