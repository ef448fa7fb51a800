#include "usb/presence_detector.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "usb/log.hpp"

namespace korvel::usb {

PresenceClock PresenceClock::system() {
    return {
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
            co_await timer.async_wait(boost::asio::use_awaitable);
        },
    };
}

PresenceTiming::PresenceTiming()
    : PresenceTiming(PresenceClock::system(), std::chrono::milliseconds(200), std::chrono::seconds(5)) {}

PresenceTiming::PresenceTiming(PresenceClock clock, std::chrono::milliseconds poll_interval,
                               std::chrono::milliseconds idle_after)
    : clock(std::move(clock)), poll_interval(poll_interval), idle_after(idle_after) {}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// After a look for a wallet that is not listed, the next is taken a poll interval later at the
// earliest: pages that ask for wallets that are not there cost at most one enumeration per
// interval.
asio::awaitable<void> next_look(const PresenceDemand& demand, PresenceTiming& timing, bool paced) {
    if (paced) co_await timing.clock.sleep(timing.poll_interval);
    co_await demand.missed();
}

// A refresh at the start, on each device event and on each look for a missing wallet. Returns
// the error that ends the detector, or none once the events have failed (polling takes over).
asio::awaitable<std::optional<std::string>> follow_events(UsbDevices& devices, DeviceEvents& events,
                                                          PresenceTiming& timing) {
    for (bool paced = false;;) {
        if (auto r = co_await devices.refresh(); !r) co_return std::move(r.error().message);
        auto woken = co_await (events.changed() || next_look(devices.demand(), timing, paced));
        if (auto* changed = std::get_if<0>(&woken)) {
            if (!*changed) {
                log().warn("presence: device events failed: {}; polling from now on", changed->error());
                co_return std::nullopt;
            }
        } else {
            log().debug("a page asked for a wallet that is not listed: looking at the bus");
            paced = true;
        }
    }
}

// Idle until a page's interest wakes it (unless `running`), then a polling run. Returns only
// with an error.
asio::awaitable<std::string> poll(UsbDevices& devices, PresenceTiming& timing, bool running) {
    const PresenceDemand& demand = devices.demand();
    for (;; running = false) {
        if (!running) {
            co_await demand.woken();
            log().info("Notified!");
        }
        std::optional<std::chrono::system_clock::time_point> empty_since;
        for (;;) {
            if (auto r = co_await devices.refresh(); !r) co_return r.error().message;
            if (devices.count() > 0 || demand.wanted()) {
                empty_since.reset();
            } else if (!empty_since) {
                empty_since = timing.clock.now();
            } else {
                const auto now = timing.clock.now();
                if (now < *empty_since) co_return "system clock went backwards";
                if (now - *empty_since > timing.idle_after) {
                    log().debug("no wallet for more than {} ms: polling stops until notified",
                                timing.idle_after.count());
                    break;
                }
            }
            co_await timing.clock.sleep(timing.poll_interval);
        }
    }
}

}  // namespace

boost::asio::awaitable<std::string> presence_detector(UsbDevices devices, DeviceEventSource events,
                                                      PresenceTiming timing) {
    if (!events) {
        devices.set_presence(Presence::polling);
        log().debug("presence: polling; no device events: {}", events.error());
        co_return co_await poll(devices, timing, false);
    }
    devices.set_presence(Presence::udev);
    log().debug("presence: device events from {}; no polling", (*events)->describe());
    if (auto error = co_await follow_events(devices, **events, timing)) co_return std::move(*error);
    devices.set_presence(Presence::polling);
    co_return co_await poll(devices, timing, true);
}

}  // namespace korvel::usb
