// The client clock: each phase sets the deadline and tells the admission budget whether the
// connection may be shed, an overdue client is acted on once, and a clock that goes takes its
// timer and its place among the sheddable with it.
#include "http/deadlines.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tests/loopback.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough ago for every time-out to have passed.
Clock::time_point long_ago() { return Clock::now() - 1h; }

// A connection's ticket, from a task that waits until the end of the test.
Admission::Ticket ticket_of(Admission& admission, asio::io_context& io) {
    std::optional<Admission::Ticket> ticket;
    admission.start(io.get_executor(), [&](Admission::Ticket t) -> asio::awaitable<void> {
        ticket = t;
        return [](asio::any_io_executor executor) -> asio::awaitable<void> {
            asio::steady_timer never(executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        }(io.get_executor());
    });
    return *ticket;
}

class DeadlinesTest : public testing::Test {
protected:
    Admission::Ticket ticket() { return ticket_of(admission_, io_); }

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
    Admission admission_{0, [] { return std::uint64_t{1024}; }};
};

struct PhaseCase {
    const char* name;
    Phase phase;
    bool waits;    // the connection may be shed
    bool overdue;  // once its time-out has passed
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class Phases : public DeadlinesTest, public testing::WithParamInterface<PhaseCase> {};

TEST_P(Phases, SetWhetherTheConnectionMayBeShedAndTheDeadlineTogether) {
    const auto& c = GetParam();
    auto socket = open_socket();
    Deadlines clock(socket, ticket());
    clock.phase(c.phase);
    EXPECT_EQ(admission_.sheddable(), c.waits ? 1u : 0u);
    settle();
    EXPECT_TRUE(socket.is_open());  // none is due at once

    clock.phase({c.phase, long_ago()});
    settle();
    EXPECT_EQ(socket.is_open(), !c.overdue);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, Phases,
    testing::Values(PhaseCase{"Head", Phase::head, true, true}, PhaseCase{"Body", Phase::body, true, true},
                    PhaseCase{"Idle", Phase::idle, true, true}, PhaseCase{"Serving", Phase::serving, false, false},
                    PhaseCase{"Taking", Phase::taking, true, false}, PhaseCase{"Reply", Phase::reply, false, true},
                    PhaseCase{"Closing", Phase::closing, false, true},
                    PhaseCase{"Streaming", Phase::streaming, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline that moves on before the timer goes off is the one that counts: nearer, later,
// or none at all.
TEST_F(DeadlinesTest, OnlyTheLatestPhaseCounts) {
    auto socket = open_socket();
    Deadlines clock(socket, ticket());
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
    Deadlines clock(socket, ticket());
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
    std::optional<Deadlines> clock(std::in_place, socket, ticket());
    clock->when_overdue([&](Phase) { acted = true; });
    clock->phase({Phase::idle, long_ago()});
    EXPECT_EQ(admission_.sheddable(), 1u);
    // Both are due, the connection's end first: their completions are queued together.
    asio::steady_timer connection_ends(io_, long_ago());
    connection_ends.async_wait([&](const boost::system::error_code&) { clock.reset(); });
    settle();
    EXPECT_FALSE(clock);
    EXPECT_FALSE(acted);
    EXPECT_EQ(admission_.sheddable(), 0u);
    EXPECT_TRUE(socket.is_open());
}

}  // namespace
}  // namespace korvel::http
