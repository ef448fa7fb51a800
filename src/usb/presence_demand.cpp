#include "usb/presence_demand.hpp"

#include <atomic>
#include <cstddef>
#include <utility>

#include "sync/notify.hpp"
#include "usb/log.hpp"

namespace korvel::usb {
namespace detail {

struct DemandState {
    std::atomic<std::size_t> held{0};
    std::atomic<bool> polling{true};
    // One wake-up in the buffer and one beyond it: a burst of requests and messages during a
    // polling run starts one more run after it, not one per request.
    std::pair<sync::NotifySender, sync::NotifyReceiver> wake = sync::make_notify_channel(1);
    std::pair<sync::NotifySender, sync::NotifyReceiver> look = sync::make_notify_channel(0);

    void wake_up() {
        if (polling && !wake.first.try_send()) log().debug("Channel was closed");
    }
};

}  // namespace detail

Interest& Interest::operator=(Interest&& other) noexcept {
    Interest(std::move(other)).state_.swap(state_);
    return *this;
}

Interest::~Interest() {
    if (state_) --state_->held;
}

void Interest::renew() const { state_->wake_up(); }

PresenceDemand::PresenceDemand() : state_(std::make_shared<detail::DemandState>()) {}

Interest PresenceDemand::interest() const {
    ++state_->held;
    state_->wake_up();
    return Interest(state_);
}

void PresenceDemand::missing() const { (void)state_->look.first.try_send(); }

void PresenceDemand::set_polling(bool polling) const {
    state_->polling = polling;
    if (!polling)
        while (state_->wake.second.try_receive()) {}
}

bool PresenceDemand::wanted() const { return state_->held > 0; }

boost::asio::awaitable<void> PresenceDemand::woken() const {
    const auto state = state_;
    co_await state->wake.second.receive();
}

boost::asio::awaitable<void> PresenceDemand::missed() const {
    const auto state = state_;
    co_await state->look.second.receive();
}

}  // namespace korvel::usb
