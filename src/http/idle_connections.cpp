#include "http/idle_connections.hpp"

#include <sys/socket.h>

#include <utility>

namespace korvel::http {

IdleConnections::Waiting::~Waiting() {
    if (target_) table_->leave(*target_);
}

IdleConnections::Waiting IdleConnections::enter(boost::asio::ip::tcp::socket& socket, Clock::time_point since,
                                                std::optional<sync::NotifySender> on_shed) {
    auto target = std::make_unique<Target>(Target{socket.native_handle(), true, {}, std::move(on_shed)});
    std::lock_guard lock(mutex_);
    target->at = entries_.emplace(since, target.get());
    return Waiting(*this, std::move(target));
}

void IdleConnections::leave(Target& target) {
    std::lock_guard lock(mutex_);
    if (target.listed)
        entries_.erase(target.at);
    else
        --shed_pending_;
}

// The socket object belongs to its connection's thread, so it is not touched here; only its
// descriptor is, which stays open, and the connection's own, while the entry is listed. A
// shutdown, unlike a close, is safe beside the owner's pending operations: they complete with
// the end of the stream, and the owner closes the socket as at any client's leaving.
std::size_t IdleConnections::shed_oldest(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::size_t shed = 0;
    for (; shed < count && !entries_.empty(); ++shed) {
        auto oldest = entries_.begin();
        oldest->second->listed = false;
        ::shutdown(oldest->second->descriptor, SHUT_RDWR);
        if (oldest->second->on_shed) oldest->second->on_shed->try_send();  // never waits
        entries_.erase(oldest);
        ++shed_pending_;
    }
    return shed;
}

std::size_t IdleConnections::shed_pending() const {
    std::lock_guard lock(mutex_);
    return shed_pending_;
}

std::size_t IdleConnections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace korvel::http
