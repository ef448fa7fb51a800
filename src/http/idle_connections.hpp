#pragma once
// The HTTP connections that wait for their client to send a request, or for a wallet to take
// over, oldest wait first: the ones the server sheds when descriptors run short. A connection
// enters and leaves through its client clock; one that is being served, and every WebSocket,
// stays out.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "sync/notify.hpp"

namespace korvel::http {

class IdleConnections {
    struct Target;

public:
    using Clock = std::chrono::steady_clock;

    // A connection's place in the table, for as long as the value lives. Move-only.
    class Waiting {
    public:
        Waiting(Waiting&&) noexcept = default;
        Waiting& operator=(Waiting&&) = delete;
        ~Waiting();

    private:
        friend class IdleConnections;
        Waiting(IdleConnections& table, std::unique_ptr<Target> target) : table_(&table), target_(std::move(target)) {}

        IdleConnections* table_;
        std::unique_ptr<Target> target_;  // empty once moved from
    };

    // Enters `socket`, waiting since `since`. The socket's descriptor must stay open while
    // the returned value lives: the table may shut it down until then, from any thread.
    // `on_shed`, if given, gets a message when it does.
    Waiting enter(boost::asio::ip::tcp::socket& socket, Clock::time_point since,
                  std::optional<sync::NotifySender> on_shed = std::nullopt);

    // Sheds up to `count` of the longest-waiting connections at once, on the calling thread:
    // each socket is shut down, which completes its pending operations, and its connection
    // then ends and closes it on its own thread. Returns how many were shed. Thread-safe,
    // like `enter`.
    std::size_t shed_oldest(std::size_t count);

    // Connections shed whose clocks still hold them: their descriptors are about to be free.
    std::size_t shed_pending() const;

    std::size_t size() const;

private:
    using Entries = std::multimap<Clock::time_point, Target*>;

    struct Target {
        boost::asio::ip::tcp::socket::native_handle_type descriptor;
        // Guarded by the table's mutex: whether `at` is still in the table; once shed, not.
        bool listed = true;
        Entries::iterator at{};
        std::optional<sync::NotifySender> on_shed;
    };

    void leave(Target& target);

    mutable std::mutex mutex_;
    Entries entries_;
    std::size_t shed_pending_ = 0;
};

}  // namespace korvel::http
