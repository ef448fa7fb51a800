#include "usb/presence_detector.hpp"

#include <optional>
#include <utility>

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

boost::asio::awaitable<std::string> presence_detector(UsbDevices devices, sync::NotifyReceiver notified,
                                                      PresenceTiming timing) {
    for (;;) {
        // A closed channel ends the wait just like a message.
        co_await notified.receive();
        log().info("Notified!");
        std::optional<std::chrono::system_clock::time_point> empty_since;
        for (;;) {
            if (auto r = co_await devices.refresh(); !r) co_return r.error().message;
            if (co_await devices.count() > 0) {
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

}  // namespace korvel::usb
