#pragma once
// Keeps the registry in step with the bus, and honours what pages want of it. With the
// system's device events: a refresh at the start and on each event, and no polling; a page's
// request or message starts none, only a page asking for a wallet that is not listed does, at
// most once per poll interval. Without them (or once they fail): idle until a page's interest
// wakes it, then a refresh every poll interval while a wallet is attached or an interest is
// held, and until neither has been so for longer than the idle interval.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "usb/device_events.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::usb {

// The detector's sense of time; tests put in a clock of their own to drive it.
struct PresenceClock {
    // The wall clock, read for the idle countdown.
    std::function<std::chrono::system_clock::time_point()> now;
    // Waits between two refreshes.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

    // The system's wall clock, and a timer on the detector's executor.
    static PresenceClock system();
};

// Not an aggregate on purpose: GCC 12 destroys an aggregate argument of a coroutine twice
// when it is a temporary inside a co_await expression (as a default argument is).
struct PresenceTiming {
    // The system's clock, a refresh every 200 ms, idle after 5 s without a wallet.
    PresenceTiming();
    PresenceTiming(PresenceClock clock, std::chrono::milliseconds poll_interval, std::chrono::milliseconds idle_after);

    PresenceClock clock;
    // With device events, looks for a wallet that is not listed are taken at most once per poll
    // interval.
    std::chrono::milliseconds poll_interval;
    std::chrono::milliseconds idle_after;
};

// Returns only with an error: a failed enumeration or a wall clock that went back. `events`
// is used from the detector's executor only. Says in the registry's directory how it follows
// the bus.
boost::asio::awaitable<std::string> presence_detector(UsbDevices devices, DeviceEventSource events,
                                                      PresenceTiming timing = {});

}  // namespace korvel::usb
