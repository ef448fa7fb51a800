#include "usb/presence_detector.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "usb/log.hpp"

namespace korvel::usb {
namespace {

using namespace std::chrono_literals;
constexpr auto kPollInterval = 200ms;
constexpr auto kIdleAfter = 5s;

}  // namespace

boost::asio::awaitable<std::string> presence_detector(UsbDevices devices, sync::NotifyReceiver notified) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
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
                empty_since = std::chrono::system_clock::now();
            } else {
                auto now = std::chrono::system_clock::now();
                if (now < *empty_since) co_return "system clock went backwards";
                if (now - *empty_since > kIdleAfter) break;
            }
            timer.expires_after(kPollInterval);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
}

}  // namespace korvel::usb
