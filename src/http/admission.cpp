#include "http/admission.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "http/descriptor_limit.hpp"
#include "http/log.hpp"
#include "sync/cancelled.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;

// A connection this young is likely a client whose request is on its way: it gives way only
// once no connection accepted before it is left to shed.
constexpr auto young_for = std::chrono::milliseconds(100);

// Descriptors kept free for new clients: an eighth of the limit, at least 16 and at most
// 1,024. A page opens a few connections at once (browsers up to six per host) and a WebSocket
// that takes a wallet needs the wallet's handle as well; an eighth leaves room for bursts of
// them at every limit in common use (256 on macOS, 1,024 by default on Linux) and gives the
// rest to clients.
std::uint64_t reserve_for(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 8, 16, 1024); }

// Event streams open at once: one for every 16 descriptors of the limit (64 at 1,024), at
// most 1,024. Each holds its connection's descriptor for as long as its page stays, out of
// reach of shedding, so together with the runtime's own descriptors, a wallet's worth of
// WebSockets and the reserve they stay well inside the limit.
std::size_t streams_for(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 16, 1, 1024); }

// The phases in which a connection may be shed when descriptors run short: its client owes it
// a request, or it waits to take a wallet over, which may take as long as the wallet's owner
// does, and its page can ask again.
bool may_be_shed(Phase phase) {
    return phase == Phase::head || phase == Phase::body || phase == Phase::idle || phase == Phase::taking;
}

void log_failure(const std::exception_ptr& failure) {
    if (!failure || sync::cancelled(failure)) return;  // shed, or the program's end
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        server_log().error("connection failed: {}", e.what());
    }
}

}  // namespace

struct Admission::Entry {
    Entry(asio::any_io_executor executor, Clock::time_point accepted)
        : executor(std::move(executor)), accepted(accepted) {}

    const asio::any_io_executor executor;
    const Clock::time_point accepted;
    // Bound to the task's slot where it is spawned, and emitted on `executor` only.
    asio::cancellation_signal signal;
    // On `executor` only: the task has ended, and a cancellation that comes later finds
    // nothing; whether its phase is one that may be shed.
    bool ended = false;
    bool sheddable = false;

    // Guarded by the budget's lock.
    enum class Standing { served, young, old, shed } standing = Standing::served;
    Clock::time_point since{};
    Order::iterator at{};  // in young_ or old_, by standing
    std::list<std::shared_ptr<Entry>>::iterator in_connections{};
};

void Admission::Ticket::phase(Wait wait) {
    auto& entry = *entry_;
    if (may_be_shed(wait.phase) == entry.sheddable) return;
    entry.sheddable = !entry.sheddable;
    auto& admission = *admission_;
    std::lock_guard lock(admission.mutex_);
    using enum Entry::Standing;
    if (!entry.sheddable) {
        if (entry.standing == young) admission.young_.erase(entry.at);
        if (entry.standing == old) admission.old_.erase(entry.at);
        if (entry.standing != shed) entry.standing = served;
    } else if (entry.standing == served) {
        entry.since = wait.since;
        if (wait.since - entry.accepted < young_for) {
            entry.standing = young;
            entry.at = admission.young_.emplace(entry.accepted, &entry);
        } else {
            entry.standing = old;
            entry.at = admission.old_.emplace(wait.since, &entry);
        }
    }
}

bool Admission::Ticket::shed() const {
    std::lock_guard lock(admission_->mutex_);
    return entry_->standing == Entry::Standing::shed;
}

Admission::Admission(std::uint64_t in_use, std::function<std::uint64_t()> limit,
                     std::pair<sync::NotifySender, sync::NotifyReceiver> room)
    : in_use_(in_use),
      limit_(std::move(limit)),
      room_made_(std::move(room.first)),
      room_watch_(std::move(room.second)) {}

Admission::Admission(boost::asio::ip::tcp::acceptor& listener)
    : Admission(static_cast<std::uint64_t>(listener.native_handle()) + 1, descriptor_limit) {}

Admission::~Admission() = default;

std::shared_ptr<Admission::Entry> Admission::enter(asio::any_io_executor executor, Clock::time_point accepted) {
    auto entry = std::make_shared<Entry>(std::move(executor), accepted);
    std::lock_guard lock(mutex_);
    entry->in_connections = connections_.insert(connections_.end(), entry);
    return entry;
}

void Admission::spawn(const std::shared_ptr<Entry>& entry, asio::awaitable<void> task) {
    asio::co_spawn(entry->executor, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), [this, entry](std::exception_ptr failure) {
                       entry->ended = true;
                       leave(*entry);
                       log_failure(failure);
                   }));
    bool ending = false;
    {
        std::lock_guard lock(mutex_);
        ending = ending_;
    }
    if (ending) cancel(entry);
}

void Admission::leave(Entry& entry) {
    std::optional<sync::OneShotSender<std::monostate>> last;
    bool was_shed = false;
    {
        std::lock_guard lock(mutex_);
        was_shed = entry.standing == Entry::Standing::shed;
        switch (entry.standing) {
            case Entry::Standing::young: young_.erase(entry.at); break;
            case Entry::Standing::old: old_.erase(entry.at); break;
            case Entry::Standing::shed: --shed_pending_; break;
            case Entry::Standing::served: break;
        }
        connections_.erase(entry.in_connections);
        if (connections_.empty() && ended_) last.swap(ended_);
    }
    if (last) (void)std::move(*last).send(std::monostate{});
    if (was_shed) room_made_.try_send();
}

std::vector<std::shared_ptr<Admission::Entry>> Admission::choose(std::size_t count, Clock::time_point now) {
    // Those that have come of age join the others, in the order of their waits.
    while (!young_.empty() && now - young_.begin()->first >= young_for) {
        Entry& entry = *young_.begin()->second;
        young_.erase(young_.begin());
        entry.standing = Entry::Standing::old;
        entry.at = old_.emplace(entry.since, &entry);
    }
    std::vector<std::shared_ptr<Entry>> chosen;
    for (Order* order : {&old_, &young_}) {
        while (chosen.size() < count && !order->empty()) {
            Entry& entry = *order->begin()->second;
            order->erase(order->begin());
            entry.standing = Entry::Standing::shed;
            ++shed_pending_;
            chosen.push_back(*entry.in_connections);
        }
    }
    return chosen;
}

// The signal belongs to the connection's executor, as its slot's cancellation state does.
void Admission::cancel(const std::shared_ptr<Entry>& entry) {
    asio::post(entry->executor, [entry] {
        if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
}

// Descriptors are counted, not looked up: those open before the first connection, one for each
// connection, but for those shed already, which are about to close.
std::size_t Admission::make_room(Clock::time_point now) {
    const auto limit = limit_();
    std::vector<std::shared_ptr<Entry>> chosen;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t open = connections_.size();
        const auto wanted = in_use_ + open - std::min<std::uint64_t>(shed_pending_, open) + reserve_for(limit);
        if (wanted >= limit) chosen = choose(wanted - limit + 1, now);
    }
    for (const auto& entry : chosen) cancel(entry);
    return chosen.size();
}

// The room being made counts: connections shed and not yet closed are a part of the reserve's
// worth, so that failed accepts in a row, one every moment while they close, do not shed more.
std::size_t Admission::make_room_at_failure(Clock::time_point now) {
    const auto reserve = reserve_for(limit_());
    std::vector<std::shared_ptr<Entry>> chosen;
    {
        std::lock_guard lock(mutex_);
        if (shed_pending_ < reserve) chosen = choose(reserve - shed_pending_, now);
    }
    for (const auto& entry : chosen) cancel(entry);
    return chosen.size();
}

std::size_t Admission::shed_pending() const {
    std::lock_guard lock(mutex_);
    return shed_pending_;
}

asio::awaitable<void> Admission::room_made() {
    try {
        co_await room_watch_.receive();
    } catch (const boost::system::system_error&) {
        // cancelled: the caller goes on as if room had been made
    }
}

asio::awaitable<void> Admission::end_all() {
    std::vector<std::shared_ptr<Entry>> everyone;
    std::optional<sync::OneShotReceiver<std::monostate>> ended;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        everyone.assign(connections_.begin(), connections_.end());
        if (!connections_.empty() && !ended_) {
            auto [tx, rx] = sync::make_one_shot<std::monostate>();
            ended_.emplace(std::move(tx));
            ended.emplace(std::move(rx));
        }
    }
    for (const auto& entry : everyone) cancel(entry);
    if (ended) co_await ended->receive();
}

std::optional<StreamPlaces::Place> Admission::open() {
    const auto cap = streams_for(limit_());
    std::lock_guard lock(mutex_);
    if (streams_ >= cap) return std::nullopt;
    ++streams_;
    return place();
}

void Admission::give_back() {
    std::lock_guard lock(mutex_);
    --streams_;
}

std::size_t Admission::connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t Admission::sheddable() const {
    std::lock_guard lock(mutex_);
    return young_.size() + old_.size();
}

}  // namespace korvel::http
