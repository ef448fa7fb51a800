#pragma once
// The client clock of one connection. Both protocols tell it which phase the connection is
// in; from the phase alone it knows when the client has run out of time, and the admission
// budget whether the connection may be shed meanwhile.
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/admission.hpp"
#include "http/phase.hpp"

namespace korvel::http {

// When the client runs out of time in `wait`; never for a phase without a time-out.
Clock::time_point due(const Wait& wait);

class Deadlines {
public:
    // Starts in `serving`. The socket must stay where it is while the clock lives.
    Deadlines(boost::asio::ip::tcp::socket& socket, Admission::Ticket ticket);
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;
    ~Deadlines();

    // Enters `wait`: the client's deadline becomes the phase's time-out after its start, and
    // the connection's ticket is told of the phase.
    void phase(Wait wait);
    void phase(Phase phase) { this->phase({phase, Clock::now()}); }

    // What happens, on the socket's executor, when the client misses a deadline: `missed`
    // gets the phase, once per phase entered. Without one the socket is closed.
    void when_overdue(std::function<void(Phase)> missed);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel::http
