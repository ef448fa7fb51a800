#include "http/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/address_text.hpp"
#include "http/connection.hpp"
#include "http/descriptor_limit.hpp"
#include "http/handed_listener.hpp"
#include "http/log.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// Connections the system may hold ready for the accept loop: as many as it allows (4,096 on
// Linux, 128 on macOS unless raised). Near the descriptor limit every client that is shed
// can come straight back, and with a short queue the kernel drops the handshakes of those
// that find it full, a new client's among them, which then tries again only a second later.
constexpr int backlog = tcp::acceptor::max_listen_connections;

// After an accept has failed for want of descriptors, accepting goes on as soon as one of the
// connections shed meanwhile has ended, or a moment later at the latest; once the failures
// have gone on for a second with nothing to shed it pauses for a second. Either way the error
// is logged at most once a second.
constexpr auto retry_after_shedding = std::chrono::milliseconds(2);
constexpr auto retry_after_failure = std::chrono::seconds(1);

bool out_of_resources(const boost::system::error_code& ec) {
    using boost::system::errc::errc_t;
    return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
           ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

// Accepts one connection and starts serving it on its worker. Near the descriptor limit
// the longest-waiting connections give way to it first, here: a client that reconnects as
// soon as it is shed must not outpace the room made for others.
asio::awaitable<boost::system::error_code> accept_one(tcp::acceptor& acceptor, const Handler& handler,
                                                      Admission& admission, runtime::WorkerPool& workers) {
    auto [ec, socket] = co_await acceptor.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    auto executor = socket.get_executor();
    admission.start(executor, [&](Admission::Ticket ticket) {
        return serve_connection(std::move(socket), handler, std::move(ticket));
    });
    admission.make_room();
    co_return ec;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Accepts until cancelled. Once cancelled the server still has its end to go through, so its
// waits do not throw: each ends with operation_aborted instead, and the loop looks for the
// cancellation before it waits anew.
asio::awaitable<void> accept_until_cancelled(tcp::acceptor& acceptor, const Handler& handler, Admission& admission,
                                             runtime::WorkerPool& workers) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> failing_since;  // the first of the failed accepts in a row
    std::optional<Clock::time_point> logged;
    while (!cancelled(co_await asio::this_coro::cancellation_state)) {
        boost::system::error_code ec;
        try {
            ec = co_await accept_one(acceptor, handler, admission, workers);
        } catch (const std::bad_alloc&) {
            ec = make_error_code(boost::system::errc::not_enough_memory);
        }
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec) {
            failing_since.reset();
            continue;
        }
        const auto now = Clock::now();
        if (!failing_since) failing_since = now;
        if (!logged || now - *logged >= retry_after_failure) {
            server_log().error("accept error: {}", ec.message());
            logged = now;
        }
        // Out of descriptors or memory: the longest waits make room, up to the reserve's worth
        // with those being shed already, since the count of descriptors in use has proved
        // short. Connections shed now or just before close within moments, and those just
        // accepted are soon served or may be shed in turn; a failure that outlasts a second
        // is one that shedding cannot mend.
        bool room_coming = false;
        if (out_of_resources(ec))
            room_coming = admission.make_room_at_failure(now) > 0 || now - *failing_since < retry_after_failure;
        pause.expires_after(room_coming ? retry_after_shedding : retry_after_failure);
        if (room_coming)
            co_await (admission.room_made() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
        else
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

// The usual soft limit (1,024 on Linux, 256 on macOS) is soon used up by clients that keep
// their connections open, so the server takes what the hard limit allows, as servers
// commonly do.
std::uint64_t raise_limit() {
    if (auto limit = raise_descriptor_limit())
        server_log().debug("descriptor limit was {}, is now {}", limit->before, limit->after);
    else
        server_log().debug("descriptor limit not raised: {}", limit.error());
    return descriptor_limit();
}

boost::system::result<tcp::acceptor, std::string> listen(asio::any_io_executor executor, tcp::endpoint addr) {
    tcp::acceptor acceptor(std::move(executor));
    boost::system::error_code ec;
    if (acceptor.open(addr.protocol(), ec); !ec)
        if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); !ec)
            if (acceptor.bind(addr, ec); !ec) acceptor.listen(backlog, ec);
    if (ec)
        return fmt::format("error binding to {}: error creating server listener: {}", address_text(addr), ec.message());
    return acceptor;
}

boost::system::result<tcp::acceptor, std::string> adopt(asio::any_io_executor executor, int fd) {
    auto endpoint = check_handed_listener(fd);
    if (!endpoint) return endpoint.error();
    // The server counts the descriptors opened before its listener by the listener's number,
    // as they are handed out lowest first; the handed-over one has been the lowest since the
    // start, so it takes a number after them, as a socket bound here would have.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    if (moved < 0)
        return fmt::format("the socket handed over cannot be kept: {}",
                           boost::system::error_code(errno, boost::system::system_category()).message());
    ::close(fd);
    tcp::acceptor acceptor(std::move(executor));
    boost::system::error_code ec;
    acceptor.assign(endpoint->protocol(), moved, ec);
    if (ec) {
        ::close(moved);
        return fmt::format("the socket handed over cannot be served: {}", ec.message());
    }
    return acceptor;
}

asio::awaitable<std::string> server(const Handler& handler, tcp::acceptor acceptor, runtime::WorkerPool& workers,
                                    Admission& admission) {
    server_log().info("listening on http://{}", address_text(acceptor.local_endpoint()));
    // Its end is the server's own: once cancelled it goes on until every connection has ended.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await accept_until_cancelled(acceptor, handler, admission, workers);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_await admission.end_all();
    co_return boost::system::error_code(asio::error::operation_aborted).message();
}

}  // namespace korvel::http
