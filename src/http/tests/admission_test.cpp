// The admission budget: whom it sheds and in which order, that shedding and the end reach a
// connection as a cancellation on its own thread, that the end waits for every connection,
// and that the places for event streams follow the descriptor limit.
#include "http/admission.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The reserve at every limit below 128.
constexpr std::uint64_t kReserve = 16;

// What the test sees of one connection it plays.
struct Played {
    std::optional<Admission::Ticket> ticket;
    std::atomic<bool> ended{false};
    std::thread::id ended_on;
};

// A connection that waits until it is cancelled, as one whose client sends nothing.
asio::awaitable<void> wait_for_cancellation(Played& played) {
    struct Ends {
        Played& played;
        ~Ends() {
            played.ended_on = std::this_thread::get_id();
            played.ended = true;
        }
    } ends{played};
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

void start(Admission& admission, asio::io_context& io, Played& played, Clock::time_point accepted = Clock::now()) {
    admission.start(
        io.get_executor(),
        [&](Admission::Ticket ticket) {
            played.ticket = ticket;
            return wait_for_cancellation(played);
        },
        accepted);
}

// One connection of a shedding case: how long before the shedding it was accepted and began
// to wait (none: it is being served).
struct Accepted {
    std::chrono::milliseconds accepted;
    std::optional<std::chrono::milliseconds> waiting;
};

struct SheddingCase {
    const char* name;
    std::vector<Accepted> connections;
    std::size_t missing;            // descriptors short of the reserve
    std::vector<std::size_t> shed;  // which connections go, by index in order
};

void PrintTo(const SheddingCase& c, std::ostream* os) { *os << c.name; }

class Shedding : public testing::TestWithParam<SheddingCase> {};

// Connections that have waited longest go first; one accepted less than 100 ms ago goes only
// once no connection accepted before it is left, and one being served never goes.
TEST_P(Shedding, TakesTheOldestWaitsAndSparesTheYoung) {
    const auto& c = GetParam();
    std::vector<std::unique_ptr<Played>> played;  // outlives the tasks, which go with the context
    asio::io_context io;
    // As many descriptors short of the reserve as the case says: nothing else is open.
    const std::uint64_t limit = c.connections.size() + kReserve + 1 - c.missing;
    Admission admission(0, [&] { return limit; });
    const auto now = Clock::now();
    for (const auto& connection : c.connections) {
        played.push_back(std::make_unique<Played>());
        start(admission, io, *played.back(), now - connection.accepted);
        if (connection.waiting) played.back()->ticket->phase({Phase::idle, now - *connection.waiting});
    }
    io.poll();

    EXPECT_EQ(admission.make_room(now), c.shed.size());
    EXPECT_EQ(admission.shed_pending(), c.shed.size());
    io.poll();
    std::vector<std::size_t> ended;
    for (std::size_t i = 0; i < played.size(); ++i)
        if (played[i]->ended) ended.push_back(i);
    EXPECT_EQ(ended, c.shed);
    EXPECT_EQ(admission.shed_pending(), 0u);  // their tasks have ended
    EXPECT_EQ(admission.connections(), c.connections.size() - c.shed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Admission, Shedding,
    testing::Values(SheddingCase{"LongestWaitFirst", {{10s, 2s}, {10s, 4s}, {10s, 1s}, {10s, 3s}}, 2, {1, 3}},
                    SheddingCase{"OnlyAsManyAsMissing", {{10s, 2s}, {10s, 4s}}, 1, {1}},
                    SheddingCase{"NothingWhileTheReserveIsFree", {{10s, 2s}, {10s, 4s}}, 0, {}},
                    // The young one has waited longer, since its accept, than the kept-alive one since its
                    // last reply: the older connection goes all the same.
                    SheddingCase{"TheYoungAreSpared", {{50ms, 50ms}, {10s, 1ms}}, 1, {1}},
                    SheddingCase{
                        "TheYoungGoLastOldestAcceptedFirst", {{20ms, 20ms}, {80ms, 80ms}, {1s, 5ms}}, 2, {1, 2}},
                    // Waiting since it was young, it has come of age by the time of the shedding.
                    SheddingCase{"AWaitThatAgesCountsFromItsStart", {{150ms, 150ms}, {10s, 10ms}}, 1, {0}},
                    SheddingCase{"TheServedStay", {{10s, std::nullopt}, {10s, 1s}, {20ms, std::nullopt}}, 3, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection keeps its place from one waiting phase to the next, loses it while served, and
// takes a new one when it waits again.
TEST(Admission, AWaitThatGoesOnKeepsItsPlace) {
    Played first, second;
    asio::io_context io;
    std::uint64_t limit = 1000;
    Admission admission(0, [&] { return limit; });
    const auto now = Clock::now();
    start(admission, io, first, now - 10s);
    start(admission, io, second, now - 10s);
    first.ticket->phase({Phase::idle, now - 3s});
    second.ticket->phase({Phase::idle, now - 2s});
    first.ticket->phase({Phase::head, now});  // the same wait, later in it
    EXPECT_EQ(admission.sheddable(), 2u);
    second.ticket->phase({Phase::serving, now});
    second.ticket->phase({Phase::idle, now - 4s});  // a new wait, from its own start
    EXPECT_EQ(admission.sheddable(), 2u);

    limit = 2 + kReserve;  // one short
    EXPECT_EQ(admission.make_room(now), 1u);
    io.poll();
    EXPECT_FALSE(first.ended);
    EXPECT_TRUE(second.ended);
}

// Shedding from the accepting thread reaches a connection on its worker as a cancellation on
// that worker, which ends what it waits for; until then it counts as about to close.
TEST(Admission, AShedConnectionIsCancelledOnItsOwnThread) {
    Played played;
    asio::io_context worker;
    auto guard = asio::make_work_guard(worker);
    std::uint64_t limit = 1000;
    Admission admission(0, [&] { return limit; });
    start(admission, worker, played);
    played.ticket->phase({Phase::head, Clock::now()});
    std::promise<std::thread::id> worker_id;
    asio::post(worker, [&] { worker_id.set_value(std::this_thread::get_id()); });
    std::thread thread([&] { worker.run(); });
    const auto on_worker = worker_id.get_future().get();

    limit = 1 + kReserve;
    EXPECT_EQ(admission.make_room(), 1u);
    guard.reset();
    thread.join();  // returns once the connection has ended: it was the worker's only work
    EXPECT_TRUE(played.ended);
    EXPECT_EQ(played.ended_on, on_worker);
    EXPECT_EQ(admission.shed_pending(), 0u);
    EXPECT_EQ(admission.connections(), 0u);
}

// After a failed accept a reserve's worth goes, however many the count says are missing, less
// what is being shed already.
TEST(Admission, AFailedAcceptShedsAReservesWorth) {
    std::vector<std::unique_ptr<Played>> played;
    asio::io_context io;
    Admission admission(0, [] { return std::uint64_t{1000}; });
    for (int i = 0; i < 200; ++i) {
        played.push_back(std::make_unique<Played>());
        start(admission, io, *played.back(), Clock::now() - 1s);
        played.back()->ticket->phase({Phase::idle, Clock::now()});
    }
    EXPECT_EQ(admission.make_room(), 0u);  // 200 of 1,000: room enough
    EXPECT_EQ(admission.make_room_at_failure(), 1000u / 8);
    // Failures in a row while they close shed no more: the room is coming.
    EXPECT_EQ(admission.make_room_at_failure(), 0u);

    // The accepting side hears of the room once a shed connection has ended.
    bool room = false;
    asio::co_spawn(io, admission.room_made(), [&](std::exception_ptr) { room = true; });
    io.poll();
    EXPECT_TRUE(room);
    EXPECT_EQ(admission.connections(), 200u - 1000u / 8);
    EXPECT_EQ(admission.make_room_at_failure(), 200u - 1000u / 8);  // all that are left
}

// The end reaches every connection, served ones too, each on its own thread, and completes only
// once the last has ended; one that comes afterwards is cancelled at once.
TEST(Admission, TheEndCancelsEveryConnectionAndWaitsForAll) {
    Played waiting, served, late;
    asio::io_context main, first_worker, second_worker;
    Admission admission(0, [] { return std::uint64_t{1000}; });
    start(admission, first_worker, waiting);
    waiting.ticket->phase({Phase::idle, Clock::now()});
    start(admission, second_worker, served);
    first_worker.poll();
    second_worker.poll();

    bool ended = false;
    asio::co_spawn(main, admission.end_all(), [&](std::exception_ptr e) {
        ended = true;
        if (e) std::rethrow_exception(e);
    });
    main.poll();
    first_worker.poll();
    EXPECT_TRUE(waiting.ended);
    main.restart();
    main.poll();
    EXPECT_FALSE(ended) << "the end did not wait for a connection still running";
    second_worker.poll();
    EXPECT_TRUE(served.ended);
    main.restart();
    main.run();  // until the end has completed
    EXPECT_TRUE(ended);

    start(admission, first_worker, late);
    first_worker.restart();
    first_worker.poll();
    EXPECT_TRUE(late.ended);
    EXPECT_EQ(admission.connections(), 0u);
}

struct PlacesCase {
    std::uint64_t limit;
    std::size_t places;
};

class StreamPlacesFollowTheLimit : public testing::TestWithParam<PlacesCase> {};

TEST_P(StreamPlacesFollowTheLimit, OneForEvery16Descriptors) {
    const auto [limit, places] = GetParam();
    Admission admission(0, [limit] { return limit; });
    std::vector<StreamPlaces::Place> open;
    while (auto place = admission.open()) open.push_back(std::move(*place));
    EXPECT_EQ(open.size(), places);
    open.pop_back();  // a page that goes gives its place back
    EXPECT_TRUE(admission.open());
}

INSTANTIATE_TEST_SUITE_P(Admission, StreamPlacesFollowTheLimit,
                         testing::Values(PlacesCase{8, 1}, PlacesCase{128, 8}, PlacesCase{160, 10}, PlacesCase{256, 16},
                                         PlacesCase{1024, 64}, PlacesCase{1 << 20, 1024}),
                         [](const auto& info) { return "Limit" + std::to_string(info.param.limit); });

// A limit lowered under the running bridge gives no new place until enough have gone.
TEST(Admission, StreamPlacesShrinkWithALoweredLimit) {
    std::uint64_t limit = 1024;
    Admission admission(0, [&] { return limit; });
    std::vector<StreamPlaces::Place> open;
    for (int i = 0; i < 40; ++i) open.push_back(std::move(*admission.open()));
    limit = 512;
    EXPECT_FALSE(admission.open());
    while (open.size() > 31) open.pop_back();
    EXPECT_TRUE(admission.open());
}

// Connections on worker threads go from waiting to served and back while the accepting thread
// sheds and starts new ones, as under a flood: no race, and every connection shed ends.
TEST(Admission, WorkersAndTheAcceptingThreadShareTheBudget) {
    constexpr int kWorkers = 4;
    constexpr std::size_t kSheds = 200;
    constexpr std::size_t kConnections = 32;
    std::atomic<std::uint64_t> limit{1000};
    Admission admission(0, [&] { return limit.load(); });
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*workers.back()));
    }
    for (auto& worker : workers) threads.emplace_back([&io = *worker] { io.run(); });

    std::atomic<std::size_t> ended{0};
    // Waits a turn, is served a turn, and so on, until it is cancelled.
    const auto flip = [&](Admission::Ticket ticket) -> asio::awaitable<void> {
        struct Ends {
            std::atomic<std::size_t>& ended;
            ~Ends() { ++ended; }
        } ends{ended};
        for (;;) {
            ticket.phase({Phase::idle, Clock::now()});
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ticket.phase({Phase::serving, Clock::now()});
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    std::size_t started = 0;
    const auto start_one = [&] { admission.start(workers[started++ % kWorkers]->get_executor(), flip); };
    for (std::size_t i = 0; i < kConnections; ++i) start_one();
    limit = kConnections + kReserve;  // one short: each round sheds one, if one is waiting
    std::size_t shed = 0;
    while (shed < kSheds) {
        const auto now = shed;
        shed += admission.make_room();
        if (shed > now) start_one();
    }
    guards.clear();
    asio::io_context main;
    bool finished = false;
    asio::co_spawn(main, admission.end_all(), [&](std::exception_ptr) { finished = true; });
    main.run();
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(ended.load(), started);
    EXPECT_EQ(admission.connections(), 0u);
    EXPECT_EQ(admission.shed_pending(), 0u);
}

}  // namespace
}  // namespace korvel::http
