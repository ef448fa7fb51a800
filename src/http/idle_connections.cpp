#include "http/idle_connections.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace korvel::http {

IdleConnections::Waiting::~Waiting() {
    if (target_) table_->leave(*target_);
}

IdleConnections::Waiting IdleConnections::enter(boost::asio::ip::tcp::socket& socket, Clock::time_point since) {
    auto target = std::make_shared<Target>(Target{&socket, true, {}});
    std::lock_guard lock(mutex_);
    target->at = entries_.emplace(since, Entry{target, socket.get_executor()});
    return Waiting(*this, std::move(target));
}

void IdleConnections::leave(Target& target) {
    std::lock_guard lock(mutex_);
    if (target.listed) entries_.erase(target.at);
}

std::size_t IdleConnections::close_oldest(std::size_t count) {
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        while (taken.size() < count && !entries_.empty()) {
            auto oldest = entries_.begin();
            // The entry is listed, so its Waiting, which leaves under this lock, is alive.
            if (auto target = oldest->second.target.lock()) target->listed = false;
            taken.push_back(std::move(oldest->second));
            entries_.erase(oldest);
        }
    }
    // Only the connection's Waiting owns its target, and it is dropped on the executor the
    // close runs on: a target still there means a socket still there.
    for (auto& entry : taken)
        boost::asio::post(entry.executor, [target = std::move(entry.target)] {
            if (auto alive = target.lock()) {
                boost::system::error_code ignored;
                alive->socket->close(ignored);
            }
        });
    return taken.size();
}

std::size_t IdleConnections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace korvel::http
