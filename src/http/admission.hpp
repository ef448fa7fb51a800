#pragma once
// The server's admission budget, the one place that decides who holds a descriptor: it counts
// every connection from its accept until its task has ended, keeps the reserve free for new
// clients, chooses whom to shed, and gives out the places for event streams, all by the
// descriptor limit in force. Shedding a connection, and the end of the program, is a terminal
// cancellation delivered on the connection's own executor: whatever it waits for then ends,
// as at any cancellation, and it closes its own socket.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/phase.hpp"
#include "http/stream_places.hpp"
#include "sync/notify.hpp"
#include "sync/one_shot.hpp"

namespace korvel::http {

class Admission final : public StreamPlaces {
    struct Entry;

public:
    // A connection's standing with the budget, used from the connection's executor.
    class Ticket {
    public:
        // The connection's phase from now on: in some it may be shed, and keeps its place from
        // one such phase to the next; the others, and a WebSocket session, are out of reach.
        void phase(Wait wait);
        // Whether the connection has been shed.
        bool shed() const;

    private:
        friend class Admission;
        Ticket(Admission& admission, std::shared_ptr<Entry> entry) : admission_(&admission), entry_(std::move(entry)) {}

        Admission* admission_;
        std::shared_ptr<Entry> entry_;
    };

    // `in_use`: the descriptors open before the first connection; `limit`: the descriptor
    // limit, read at every decision, since it can be changed under a running process.
    Admission(std::uint64_t in_use, std::function<std::uint64_t()> limit)
        : Admission(in_use, std::move(limit), sync::make_notify_channel()) {}
    // Counts what was open before `listener` from its number: descriptors are handed out lowest
    // first. Reads the system's limit.
    explicit Admission(boost::asio::ip::tcp::acceptor& listener);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    // Serves a connection accepted at `accepted`: the task that `make_task` makes from the
    // connection's ticket runs on `executor`, with its cancellation slot bound here, counted
    // until it has ended. Once every connection is being ended, a new one is cancelled at once.
    template <typename MakeTask>
    void start(boost::asio::any_io_executor executor, MakeTask&& make_task, Clock::time_point accepted = Clock::now());

    // After an accept: sheds as many connections as it takes to keep the reserve free. Returns
    // how many it shed.
    std::size_t make_room(Clock::time_point now = Clock::now());
    // After an accept that failed for want of descriptors, which shows the count short: sheds a
    // reserve's worth, less what is being shed already. Returns how many it shed.
    std::size_t make_room_at_failure(Clock::time_point now = Clock::now());
    // Connections shed that have not ended yet: their descriptors are about to be free.
    std::size_t shed_pending() const;
    // Completes once a connection shed has ended since the last call (at once if one has), or
    // when cancelled: the room an accept waits for after a failure. For one waiter at a time.
    boost::asio::awaitable<void> room_made();

    // Cancels every connection, those being served and every session too, and completes once
    // all have ended.
    boost::asio::awaitable<void> end_all();

    std::optional<Place> open() override;

    // Connections counted, and those that may be shed now.
    std::size_t connections() const;
    std::size_t sheddable() const;

private:
    using Order = std::multimap<Clock::time_point, Entry*>;

    Admission(std::uint64_t in_use, std::function<std::uint64_t()> limit,
              std::pair<sync::NotifySender, sync::NotifyReceiver> room);

    std::shared_ptr<Entry> enter(boost::asio::any_io_executor executor, Clock::time_point accepted);
    void spawn(const std::shared_ptr<Entry>& entry, boost::asio::awaitable<void> task);
    void leave(Entry& entry);
    // Takes up to `count` connections to shed, oldest first; the caller holds the lock.
    std::vector<std::shared_ptr<Entry>> choose(std::size_t count, Clock::time_point now);
    static void cancel(const std::shared_ptr<Entry>& entry);
    void give_back() override;

    const std::uint64_t in_use_;
    const std::function<std::uint64_t()> limit_;

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> connections_;  // every connection whose task has not ended
    // The sheddable ones: those accepted less than 100 ms ago by when they were accepted, the
    // others by how long they have waited.
    Order young_;
    Order old_;
    std::size_t shed_pending_ = 0;
    std::size_t streams_ = 0;
    bool ending_ = false;
    std::optional<sync::OneShotSender<std::monostate>> ended_;  // told once the last connection ends
    // Told when a connection shed has ended; from any thread.
    sync::NotifySender room_made_;
    sync::NotifyReceiver room_watch_;
};

template <typename MakeTask>
void Admission::start(boost::asio::any_io_executor executor, MakeTask&& make_task, Clock::time_point accepted) {
    auto entry = enter(executor, accepted);
    try {
        spawn(entry, std::forward<MakeTask>(make_task)(Ticket(*this, entry)));
    } catch (...) {
        leave(*entry);
        throw;
    }
}

}  // namespace korvel::http
