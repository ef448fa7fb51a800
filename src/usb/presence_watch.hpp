#pragma once
// Watches on the device list: a page's open event stream holds one. Where the presence
// detector has no device events and polls, it goes on polling while any watch is held, even
// with no wallet attached, so that a plug reaches the stream without the page asking.
//
//   usb::PresenceWatches watches;              // one per process, copied freely
//   usb::PresenceWatch held = watches.watch(); // while the stream is open
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvel::usb {

namespace detail {
struct WatchState;
}

// Move-only; releases its watch when destroyed. Thread-safe.
class PresenceWatch {
public:
    PresenceWatch(PresenceWatch&& other) noexcept = default;
    PresenceWatch& operator=(PresenceWatch&& other) noexcept;
    ~PresenceWatch();

private:
    friend class PresenceWatches;
    explicit PresenceWatch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WatchState> state_;
};

// Copyable; all copies count the same watches. Thread-safe.
class PresenceWatches {
public:
    PresenceWatches();

    // Taking the first watch wakes the detector.
    PresenceWatch watch() const;

    // The detector's side: whether a watch is held, and a wait that completes after a first
    // watch has been taken (one at a time: the detector's own).
    bool watched() const;
    boost::asio::awaitable<void> first_taken() const;

private:
    std::shared_ptr<detail::WatchState> state_;
};

}  // namespace korvel::usb
