#include "http/deadlines.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "http/timeouts.hpp"

namespace korvel::http {
namespace {

constexpr auto never = Clock::time_point::max();

}  // namespace

Clock::time_point due(const Wait& wait) {
    switch (wait.phase) {
        case Phase::head: return wait.since + timeouts::request_head;
        case Phase::body: return wait.since + timeouts::request_body;
        case Phase::idle: return wait.since + timeouts::keep_alive;
        case Phase::reply: return wait.since + timeouts::reply_write;
        case Phase::closing: return wait.since + timeouts::lingering_close;
        case Phase::serving:
        case Phase::taking:
        case Phase::streaming: break;
    }
    return never;
}

// The timer is armed lazily: a deadline that moves later leaves it where it is, and when it
// goes off early it is armed anew. Most phases end long before their time-out, so most
// requests cost no timer operation at all.
struct Deadlines::State : std::enable_shared_from_this<State> {
    State(boost::asio::ip::tcp::socket& socket, Admission::Ticket ticket)
        : socket(socket), ticket(std::move(ticket)), timer(socket.get_executor()) {}
    ~State() { ticket.phase({Phase::serving, Clock::now()}); }

    void arm() {
        armed = deadline;
        timer.expires_at(deadline);
        // A completion already queued outlives a cancel; the weak handle outlives the clock.
        timer.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto state = self.lock()) state->went_off();
        });
    }

    void went_off() {
        armed = never;
        if (deadline == never) return;
        if (Clock::now() < deadline) {
            arm();  // the deadline moved on meanwhile
            return;
        }
        deadline = never;  // acted on once; the next phase sets a new one
        if (missed) {
            missed(phase);
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    }

    boost::asio::ip::tcp::socket& socket;
    Admission::Ticket ticket;
    boost::asio::steady_timer timer;
    Phase phase = Phase::serving;
    Clock::time_point deadline = never;
    Clock::time_point armed = never;  // when the pending wait ends; never without one
    std::function<void(Phase)> missed;
};

Deadlines::Deadlines(boost::asio::ip::tcp::socket& socket, Admission::Ticket ticket)
    : state_(std::make_shared<State>(socket, std::move(ticket))) {}

Deadlines::~Deadlines() = default;

void Deadlines::phase(Wait wait) {
    auto& state = *state_;
    state.phase = wait.phase;
    state.deadline = due(wait);
    state.ticket.phase(wait);
    if (state.deadline < state.armed) state.arm();
}

void Deadlines::when_overdue(std::function<void(Phase)> missed) { state_->missed = std::move(missed); }

}  // namespace korvel::http
