// The client clock: each phase sets the deadline and the idle-table place together, an
// overdue client is acted on once, and a clock that goes takes its timer with it.
#include "http/deadlines.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/tests/loopback.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough ago for every time-out to have passed.
Clock::time_point long_ago() { return Clock::now() - 1h; }

class DeadlinesTest : public testing::Test {
protected:
    tcp::socket open_socket() {
        tcp::socket socket(io_);
        socket.open(tcp::v4());
        return socket;
    }

    // Runs every timer that is due by now: a clock's past deadline expires before a timer
    // set for now.
    void settle() {
        asio::steady_timer marker(io_, Clock::now());
        bool done = false;
        marker.async_wait([&](const boost::system::error_code&) { done = true; });
        io_.restart();
        while (!done) io_.run_one();
    }

    asio::io_context io_;
    IdleConnections idle_;
};

struct PhaseCase {
    const char* name;
    Phase phase;
    bool waits;    // in the idle table
    bool overdue;  // once its time-out has passed
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class Phases : public DeadlinesTest, public testing::WithParamInterface<PhaseCase> {};

TEST_P(Phases, SetTheIdleTablePlaceAndTheDeadlineTogether) {
    const auto& c = GetParam();
    auto socket = open_socket();
    Deadlines clock(socket, idle_);
    clock.phase(c.phase);
    EXPECT_EQ(idle_.size(), c.waits ? 1u : 0u);
    settle();
    EXPECT_TRUE(socket.is_open());  // none is due at once

    clock.phase({c.phase, long_ago()});
    settle();
    EXPECT_EQ(socket.is_open(), !c.overdue);
    // A socket closed for being overdue has left the table first: the table never shuts down
    // a descriptor that may be another socket's by then.
    EXPECT_EQ(idle_.size(), c.waits && !c.overdue ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, Phases,
    testing::Values(PhaseCase{"Head", Phase::head, true, true}, PhaseCase{"Body", Phase::body, true, true},
                    PhaseCase{"Idle", Phase::idle, true, true}, PhaseCase{"Serving", Phase::serving, false, false},
                    PhaseCase{"Taking", Phase::taking, true, false}, PhaseCase{"Reply", Phase::reply, false, true},
                    PhaseCase{"Closing", Phase::closing, false, true},
                    PhaseCase{"Streaming", Phase::streaming, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that goes on waiting for its client keeps the place of its first wait, so a
// client that trickles a head still counts as waiting since its last reply.
TEST_F(DeadlinesTest, AWaitThatGoesOnKeepsItsPlace) {
    test::Listener listener(io_);
    auto first = listener.connect(io_);
    auto second = listener.connect(io_);
    Deadlines first_clock(first.server, idle_);
    Deadlines second_clock(second.server, idle_);
    first_clock.phase(Phase::idle);
    second_clock.phase({Phase::idle, Clock::now() + 1s});
    first_clock.phase(Phase::head);  // later than the second's wait, but the same wait
    EXPECT_EQ(idle_.size(), 2u);
    EXPECT_EQ(idle_.shed_oldest(1), 1u);
    EXPECT_TRUE(test::shut_down(first.server));
    EXPECT_FALSE(test::shut_down(second.server));

    // Served, then waiting anew: a new place.
    second_clock.phase(Phase::serving);
    EXPECT_EQ(idle_.size(), 0u);
    second_clock.phase(Phase::idle);
    EXPECT_EQ(idle_.size(), 1u);
}

// A deadline that moves on before the timer goes off is the one that counts: nearer, later,
// or none at all.
TEST_F(DeadlinesTest, OnlyTheLatestPhaseCounts) {
    auto socket = open_socket();
    Deadlines clock(socket, idle_);
    clock.phase({Phase::head, long_ago()});
    clock.phase(Phase::idle);
    settle();
    EXPECT_TRUE(socket.is_open());

    clock.phase({Phase::reply, long_ago()});
    clock.phase(Phase::serving);
    settle();
    EXPECT_TRUE(socket.is_open());

    clock.phase(Phase::idle);  // the timer is armed for later than this
    clock.phase({Phase::body, long_ago()});
    settle();
    EXPECT_FALSE(socket.is_open());
}

TEST_F(DeadlinesTest, AMissedPhaseGoesToTheActionOnce) {
    auto socket = open_socket();
    Deadlines clock(socket, idle_);
    std::vector<Phase> missed;
    clock.when_overdue([&](Phase phase) { missed.push_back(phase); });
    clock.phase({Phase::body, long_ago()});
    settle();
    settle();
    EXPECT_EQ(missed, std::vector<Phase>{Phase::body});
    EXPECT_TRUE(socket.is_open());  // the action decides

    clock.phase({Phase::reply, long_ago()});
    settle();
    EXPECT_EQ(missed, (std::vector<Phase>{Phase::body, Phase::reply}));

    clock.when_overdue({});  // back to closing the socket
    clock.phase({Phase::idle, long_ago()});
    settle();
    EXPECT_EQ(missed.size(), 2u);
    EXPECT_FALSE(socket.is_open());
}

// A connection may end while its clock's timer has gone off and its completion waits in
// the queue: the completion must find nothing of the clock.
TEST_F(DeadlinesTest, AClockThatGoesLeavesNothingBehind) {
    auto socket = open_socket();
    bool acted = false;
    std::optional<Deadlines> clock(std::in_place, socket, idle_);
    clock->when_overdue([&](Phase) { acted = true; });
    clock->phase({Phase::idle, long_ago()});
    EXPECT_EQ(idle_.size(), 1u);
    // Both are due, the connection's end first: their completions are queued together.
    asio::steady_timer connection_ends(io_, long_ago());
    connection_ends.async_wait([&](const boost::system::error_code&) { clock.reset(); });
    settle();
    EXPECT_FALSE(clock);
    EXPECT_FALSE(acted);
    EXPECT_EQ(idle_.size(), 0u);
    EXPECT_TRUE(socket.is_open());
}

}  // namespace
}  // namespace korvel::http
