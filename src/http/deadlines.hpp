#pragma once
// The client clock of one connection. Both protocols tell it which phase the connection is
// in; from the phase alone it knows when the client has run out of time and whether the
// connection waits in the idle table meanwhile.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "http/idle_connections.hpp"
#include "sync/notify.hpp"

namespace korvel::http {

using Clock = std::chrono::steady_clock;

enum class Phase {
    head,       // the client sends a request's head; for a new connection, its first bytes
    body,       // the client sends a request's body
    idle,       // the client has no request under way
    serving,    // the handler answers: the client owes nothing
    taking,     // the handler takes a wallet over, which may wait long: no deadline, but it gives way
    reply,      // the client takes what the connection sends
    closing,    // after a refusal, what the client still sends is dropped
    streaming,  // a streamed reply waits for its next piece: the client owes nothing
};

// A phase and when it began.
struct Wait {
    Phase phase;
    Clock::time_point since;
};

// When the client runs out of time in `wait`; never for a phase without a time-out.
Clock::time_point due(const Wait& wait);

class Deadlines {
public:
    // Starts in `serving`. The socket must stay where it is while the clock lives.
    Deadlines(boost::asio::ip::tcp::socket& socket, IdleConnections& idle);
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;
    ~Deadlines();

    // Enters `wait`: the client's deadline becomes the phase's time-out after its start, and
    // the connection waits in the idle table while its client owes it a request (head, body,
    // idle), keeping its place from one such phase to the next, and while a takeover waits
    // (taking).
    void phase(Wait wait);
    void phase(Phase phase) { this->phase({phase, Clock::now()}); }

    // Enters `phase` now, in a place of its own in the idle table if the phase waits there,
    // and returns what gets a message once the table sheds the connection: for a connection
    // that does not read its socket meanwhile, and so would not see the shutdown.
    sync::NotifyReceiver phase_watching_shed(Phase phase);

    // What happens, on the socket's executor, when the client misses a deadline: `missed`
    // gets the phase, once per phase entered. Without one the socket is closed.
    void when_overdue(std::function<void(Phase)> missed);

private:
    void enter(Wait wait, std::optional<sync::NotifySender> on_shed);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel::http
