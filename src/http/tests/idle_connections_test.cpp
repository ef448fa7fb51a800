// The table of connections that wait for their client: the longest waits are shed first, at
// once and on the shedding thread, a shed connection's pending read ends, and a connection
// that has left is never touched, even once its descriptor's number is another's.
#include "http/idle_connections.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/tests/loopback.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::Listener;
using test::Loopback;
using test::shut_down;
using Clock = IdleConnections::Clock;

TEST(IdleConnections, ShedsTheLongestWaitsFirst) {
    asio::io_context io;
    Listener listener(io);
    IdleConnections idle;
    const auto t0 = Clock::now();
    std::vector<Loopback> links;
    for (int i = 0; i < 4; ++i) links.push_back(listener.connect(io));
    // Entered out of order: the table orders by how long each has waited.
    std::vector<std::optional<IdleConnections::Waiting>> waits;
    waits.emplace_back(idle.enter(links[0].server, t0 + 2s));
    waits.emplace_back(idle.enter(links[1].server, t0));
    waits.emplace_back(idle.enter(links[2].server, t0 + 3s));
    waits.emplace_back(idle.enter(links[3].server, t0 + 1s));

    EXPECT_EQ(idle.shed_oldest(2), 2u);
    EXPECT_TRUE(shut_down(links[1].server));
    EXPECT_TRUE(shut_down(links[3].server));
    EXPECT_FALSE(shut_down(links[0].server));
    EXPECT_FALSE(shut_down(links[2].server));
    EXPECT_TRUE(links[1].server.is_open());  // its connection closes it, on its own thread
    EXPECT_EQ(idle.size(), 2u);
    EXPECT_EQ(idle.shed_pending(), 2u);

    // Until their connections let go of them, the shed ones count as about to close.
    waits[1].reset();
    EXPECT_EQ(idle.shed_pending(), 1u);
    waits[3].reset();
    EXPECT_EQ(idle.shed_pending(), 0u);

    EXPECT_EQ(idle.shed_oldest(5), 2u);  // only what is there
    EXPECT_TRUE(shut_down(links[0].server));
    EXPECT_TRUE(shut_down(links[2].server));
    EXPECT_EQ(idle.shed_oldest(1), 0u);
    EXPECT_EQ(idle.shed_pending(), 2u);
}

// What a connection waits on when it is shed: its read completes, on its own thread, with
// the end of the stream, as when its client leaves.
TEST(IdleConnections, AShedConnectionsPendingReadEnds) {
    asio::io_context io;
    Listener listener(io);
    IdleConnections idle;
    auto link = listener.connect(io);
    auto waiting = idle.enter(link.server, Clock::now());
    char byte;
    std::optional<boost::system::error_code> read;
    link.server.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { read = ec; });
    io.poll();
    EXPECT_FALSE(read);

    std::thread([&] { EXPECT_EQ(idle.shed_oldest(1), 1u); }).join();
    io.run_for(5s);  // returns once the read has completed, its only work
    EXPECT_EQ(read, asio::error::eof);
}

// A connection that does not read its socket, such as one whose client sent bytes early,
// asks to be told of its shedding: the message comes from the shedding thread, and only
// to the connection shed.
TEST(IdleConnections, AShedConnectionThatAskedIsTold) {
    asio::io_context io;
    Listener listener(io);
    IdleConnections idle;
    auto oldest = listener.connect(io);
    auto newer = listener.connect(io);
    const auto t0 = Clock::now();
    auto [oldest_tx, oldest_rx] = sync::make_notify_channel();
    auto [newer_tx, newer_rx] = sync::make_notify_channel();
    auto oldest_waiting = idle.enter(oldest.server, t0, std::move(oldest_tx));
    std::optional<IdleConnections::Waiting> newer_waiting(idle.enter(newer.server, t0 + 1s, std::move(newer_tx)));
    std::optional<bool> oldest_told, newer_told;
    auto told = [](sync::NotifyReceiver& rx, std::optional<bool>& result) -> asio::awaitable<void> {
        result = co_await rx.receive();
    };
    asio::co_spawn(io, told(oldest_rx, oldest_told), asio::detached);
    asio::co_spawn(io, told(newer_rx, newer_told), asio::detached);
    io.poll();

    std::thread([&] { EXPECT_EQ(idle.shed_oldest(1), 1u); }).join();
    io.run_for(100ms);
    EXPECT_EQ(oldest_told, true);
    EXPECT_FALSE(newer_told);
    newer_waiting.reset();  // left the table unshed: its watch ends without a message
    io.run_for(100ms);
    EXPECT_EQ(newer_told, false);
}

TEST(IdleConnections, AConnectionThatLeftIsLeftAlone) {
    asio::io_context io;
    Listener listener(io);
    IdleConnections idle;
    auto served = listener.connect(io);
    const auto number = served.server.native_handle();
    { auto waiting = idle.enter(served.server, Clock::now()); }  // its request came: out of the table
    EXPECT_EQ(idle.size(), 0u);
    served.server.close();
    // The number goes to the next socket opened, which must not pay for the one that left.
    auto next = listener.connect(io);
    ASSERT_EQ(next.client.native_handle(), number);
    EXPECT_EQ(idle.shed_oldest(1), 0u);
    EXPECT_FALSE(shut_down(next.client));
}

TEST(IdleConnections, MovedWaitsKeepTheirPlace) {
    asio::io_context io;
    Listener listener(io);
    IdleConnections idle;
    auto first = listener.connect(io);
    auto second = listener.connect(io);
    std::optional<IdleConnections::Waiting> kept;
    {
        auto waiting = idle.enter(first.server, Clock::now());
        kept.emplace(std::move(waiting));
    }
    std::optional<IdleConnections::Waiting> other(idle.enter(second.server, Clock::now() + 1s));
    other.reset();  // dropping a place leaves it
    EXPECT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle.shed_oldest(1), 1u);
    EXPECT_TRUE(shut_down(first.server));
    EXPECT_FALSE(shut_down(second.server));
}

// Connections on worker threads enter and leave, and replace their sockets once shed, while
// another thread sheds the oldest, as the accept loop does under descriptor pressure: no
// race, and every shutdown reaches a connection that was waiting, never a descriptor that
// has passed to another socket meanwhile.
TEST(IdleConnections, WorkersAndTheAcceptLoopShareTheTable) {
    constexpr int kWorkers = 4;
    constexpr std::size_t kSheds = 200;
    IdleConnections idle;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < kWorkers; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    std::vector<std::thread> threads;
    for (auto& io : contexts) threads.emplace_back([&io = *io] { io.run(); });

    std::latch finished(kWorkers);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> ended{0};
    // Each worker's connection waits from one handler to the next, then waits anew, until the
    // shedding thread has taken its share. Between two handlers it is always in the table.
    struct Connection {
        asio::io_context& io;
        Listener listener;
        Loopback link;
        std::optional<IdleConnections::Waiting> waiting;

        void round(IdleConnections& idle, std::atomic<bool>& stop, std::latch& finished,
                   std::atomic<std::size_t>& ended) {
            waiting.reset();
            if (shut_down(link.server)) {
                ++ended;
                link = listener.connect(io);  // a new connection, likely on the numbers just freed
            }
            if (stop) {
                finished.count_down();
                return;
            }
            waiting.emplace(idle.enter(link.server, Clock::now()));
            asio::post(io, [&] { round(idle, stop, finished, ended); });
        }
    };
    std::vector<std::unique_ptr<Connection>> connections;
    for (auto& io : contexts) {
        Listener listener(*io);
        auto link = listener.connect(*io);
        connections.push_back(
            std::make_unique<Connection>(Connection{*io, std::move(listener), std::move(link), std::nullopt}));
        asio::post(*io, [&, c = connections.back().get()] { c->round(idle, stop, finished, ended); });
    }
    // The workers go on until the sheds have been taken, however the threads are scheduled.
    std::size_t taken = 0;
    while (taken < kSheds) taken += idle.shed_oldest(1);
    stop = true;
    finished.wait();
    guards.clear();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(idle.size(), 0u);
    EXPECT_EQ(idle.shed_pending(), 0u);
    // Each shed connection saw its shutdown at its next round, and no other connection did.
    EXPECT_EQ(ended.load(), taken);
}

}  // namespace
}  // namespace korvel::http
