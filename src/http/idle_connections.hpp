#pragma once
// The HTTP connections that wait for their client to send a request, oldest wait first:
// the ones the server closes when descriptors run short. A connection enters and leaves
// through its client clock; one that is being served, and every WebSocket, stays out.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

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
        Waiting(IdleConnections& table, std::shared_ptr<Target> target) : table_(&table), target_(std::move(target)) {}

        IdleConnections* table_;
        std::shared_ptr<Target> target_;  // empty once moved from
    };

    // Enters `socket`, waiting since `since`. The socket must stay where it is while the
    // returned value lives, and the value must be dropped on the socket's executor.
    Waiting enter(boost::asio::ip::tcp::socket& socket, Clock::time_point since);

    // Closes up to `count` of the longest-waiting connections, each on its own executor;
    // returns how many were taken out of the table. Thread-safe, like `enter`.
    std::size_t close_oldest(std::size_t count);

    std::size_t size() const;

private:
    struct Entry {
        std::weak_ptr<Target> target;
        boost::asio::any_io_executor executor;
    };
    using Entries = std::multimap<Clock::time_point, Entry>;

    struct Target {
        boost::asio::ip::tcp::socket* socket;
        // Guarded by the table's mutex: whether `at` is still in the table.
        bool listed = true;
        Entries::iterator at{};
    };

    void leave(Target& target);

    mutable std::mutex mutex_;
    Entries entries_;
};

}  // namespace korvel::http
