#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/address_text.hpp"
#include "http/connection.hpp"
#include "http/descriptor_limit.hpp"
#include "http/handed_listener.hpp"
#include "http/idle_connections.hpp"
#include "logging/logging.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

constexpr auto server_log = logging::logger<"korvel_bridge::web::server">;

// Connections the system may hold ready for the accept loop: as many as it allows (4,096 on
// Linux, 128 on macOS unless raised). Near the descriptor limit every client that is shed
// can come straight back, and with a short queue the kernel drops the handshakes of those
// that find it full, a new client's among them, which then tries again only a second later.
constexpr int backlog = tcp::acceptor::max_listen_connections;

// The usual soft limit (1,024 on Linux, 256 on macOS) is soon used up by clients that keep
// their connections open, so the server takes what the hard limit allows, as servers
// commonly do.
void raise_limit() {
    if (auto limit = raise_descriptor_limit())
        server_log().debug("descriptor limit was {}, is now {}", limit->before, limit->after);
    else
        server_log().debug("descriptor limit not raised: {}", limit.error());
}

// Descriptors kept free for new clients: an eighth of the soft limit, at least 16 and at
// most 1,024. A page opens a few connections at once (browsers up to six per host) and a
// WebSocket that takes a wallet needs the wallet's handle as well; an eighth leaves room
// for bursts of them at every limit in common use (256 on macOS, 1,024 by default on
// Linux) and gives the rest to clients. The limit is read at each accept, since it can be
// lowered under a running process. The connections that make room are those whose
// clients owe them a request, and those waiting to take a wallet over, longest wait
// first; a connection being served and every WebSocket stay.
std::uint64_t reserve_for(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 8, 16, 1024); }

// After an accept has failed for want of descriptors, accepting goes on as soon as the
// connections shed meanwhile have had a moment to close; with nothing to shed it pauses for
// a second. Either way the error is logged at most once a second.
constexpr auto retry_after_shedding = std::chrono::milliseconds(2);
constexpr auto retry_after_failure = std::chrono::seconds(1);

bool out_of_resources(const boost::system::error_code& ec) {
    using boost::system::errc::errc_t;
    return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
           ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

void log_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        server_log().error("connection failed: {}", e.what());
    }
}

// What the accept loop shares with the connections it starts. They hold it too, since at
// shutdown they may outlive the loop.
struct Accepted {
    explicit Accepted(std::uint64_t process) : process(process) {}

    IdleConnections idle;
    std::atomic<std::uint64_t> open{0};  // connections accepted and not yet ended
    const std::uint64_t process;         // descriptors open when listening began

    // Descriptors are handed out lowest first, so the listener's number counts those
    // opened before it; after it, each connection adds one, but for those shed already,
    // which are about to close.
    std::uint64_t descriptors_in_use() const {
        const std::uint64_t shed = idle.shed_pending();
        const std::uint64_t accepted = open.load(std::memory_order_relaxed);
        return process + accepted - std::min(shed, accepted);
    }

    // Sheds as many of the longest waits as it takes to keep the reserve free.
    void make_room(std::uint64_t limit) {
        const auto wanted = descriptors_in_use() + reserve_for(limit);
        if (wanted >= limit) idle.shed_oldest(wanted - limit + 1);
    }
};

// One accepted connection, counted from its accept until its coroutine's frame goes.
class Counted {
public:
    explicit Counted(std::shared_ptr<Accepted> accepted) : accepted_(std::move(accepted)) { ++accepted_->open; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (accepted_) --accepted_->open;
    }
    IdleConnections& idle() const { return accepted_->idle; }

private:
    std::shared_ptr<Accepted> accepted_;
};

asio::awaitable<void> serve_counted(tcp::socket socket, const Handler& handler, Counted counted) {
    co_await serve_connection(std::move(socket), handler, counted.idle());
}

// Accepts one connection and starts serving it on its worker. Near the descriptor limit
// the longest-waiting connections give way to it first, here: a client that reconnects as
// soon as it is shed must not outpace the room made for others.
asio::awaitable<boost::system::error_code> accept_one(tcp::acceptor& acceptor, const Handler& handler,
                                                      const std::shared_ptr<Accepted>& accepted,
                                                      runtime::WorkerPool& workers) {
    auto [ec, socket] = co_await acceptor.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    Counted counted(accepted);
    accepted->make_room(descriptor_limit());
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_counted(std::move(socket), handler, std::move(counted)), log_failure);
    co_return ec;
}

}  // namespace

boost::system::result<tcp::acceptor, std::string> listen(asio::any_io_executor executor, tcp::endpoint addr) {
    raise_limit();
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
    raise_limit();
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

asio::awaitable<std::string> server(const Handler& handler, tcp::acceptor acceptor, runtime::WorkerPool& workers) {
    server_log().info("listening on http://{}", address_text(acceptor.local_endpoint()));

    auto accepted = std::make_shared<Accepted>(static_cast<std::uint64_t>(acceptor.native_handle()) + 1);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> failing_since;  // the first of the failed accepts in a row
    std::optional<Clock::time_point> logged;
    for (;;) {
        boost::system::error_code ec;
        try {
            ec = co_await accept_one(acceptor, handler, accepted, workers);
        } catch (const std::bad_alloc&) {
            ec = make_error_code(boost::system::errc::not_enough_memory);
        }
        if (ec == asio::error::operation_aborted) co_return ec.message();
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
        // Out of descriptors or memory: the longest waits make room, the reserve's worth, since
        // the count of descriptors in use has proved short. Connections shed now or just
        // before close within moments; a failure that outlasts them is one that shedding
        // cannot mend.
        bool room_coming = false;
        if (out_of_resources(ec)) {
            const bool shed = accepted->idle.shed_oldest(reserve_for(descriptor_limit())) > 0;
            room_coming = shed || (accepted->idle.shed_pending() > 0 && now - *failing_since < retry_after_failure);
        }
        pause.expires_after(room_coming ? retry_after_shedding : retry_after_failure);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace korvel::http
