#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/stop_watcher.hpp"

namespace korvel::daemon {

boost::asio::awaitable<void> start() {
    // A timer that never expires: it costs nothing, yet the run loop can cancel it.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace korvel::daemon
