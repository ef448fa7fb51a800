#pragma once
// What pages want of presence: an interest in the wallets being current, held by whoever
// needs it (an event stream for its life, a request or a socket for theirs). The presence
// detector alone decides how to honour it: with the system's device events there is nothing
// to do; while it polls, taking or renewing an interest wakes it as a page's request always
// has, and it goes on polling while an interest is held.
//
//   usb::PresenceDemand demand;                  // one per registry, copied freely
//   usb::Interest interest = demand.interest();  // wakes a polling detector
//   interest.renew();                            // a page's message: wakes it again
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::usb {

namespace detail {
struct DemandState;
}

// Move-only; gives its interest up when destroyed. Thread-safe.
class Interest {
public:
    Interest(Interest&& other) noexcept = default;
    Interest& operator=(Interest&& other) noexcept;
    ~Interest();

    // The page is still there (it sent a message): a polling detector is woken once more.
    void renew() const;

private:
    friend class PresenceDemand;
    explicit Interest(std::shared_ptr<detail::DemandState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::DemandState> state_;
};

// Copyable; all copies share one demand. Thread-safe.
class PresenceDemand {
public:
    PresenceDemand();

    Interest interest() const;

    // A page asked for a wallet that is not listed. With device events the detector may look
    // at the bus for it; while polling it has been woken by the page's interest already.
    void missing() const;

    // ---- the detector's side ----

    // Whether interests wake the detector (they do until it says otherwise). Wake-ups queued
    // before it stops polling are dropped: they asked for what events now do.
    void set_polling(bool polling) const;
    // Whether an interest is held.
    bool wanted() const;
    // Completes once an interest has been taken or renewed since the last completion; a few
    // such wake-ups are queued, each starting a polling run of its own, the rest dropped.
    boost::asio::awaitable<void> woken() const;
    // Completes once `missing` has been called since the last completion; calls meanwhile
    // count once.
    boost::asio::awaitable<void> missed() const;

private:
    std::shared_ptr<detail::DemandState> state_;
};

}  // namespace korvel::usb
