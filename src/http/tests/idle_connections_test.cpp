// The table of connections that wait for their client: the longest waits are closed
// first, each on its own executor, and a connection that has moved on is left alone.
#include "http/idle_connections.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = IdleConnections::Clock;

tcp::socket open_socket(asio::io_context& io) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    return socket;
}

TEST(IdleConnections, ClosesTheLongestWaitsFirst) {
    asio::io_context io;
    IdleConnections idle;
    const auto t0 = Clock::now();
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 4; ++i) sockets.push_back(open_socket(io));
    // Entered out of order: the table orders by how long each has waited.
    std::vector<IdleConnections::Waiting> waits;
    waits.push_back(idle.enter(sockets[0], t0 + 2s));
    waits.push_back(idle.enter(sockets[1], t0));
    waits.push_back(idle.enter(sockets[2], t0 + 3s));
    waits.push_back(idle.enter(sockets[3], t0 + 1s));

    EXPECT_EQ(idle.close_oldest(2), 2u);
    EXPECT_TRUE(sockets[1].is_open());  // closed on the socket's executor, not here
    io.poll();
    EXPECT_FALSE(sockets[1].is_open());
    EXPECT_FALSE(sockets[3].is_open());
    EXPECT_TRUE(sockets[0].is_open());
    EXPECT_TRUE(sockets[2].is_open());
    EXPECT_EQ(idle.size(), 2u);

    EXPECT_EQ(idle.close_oldest(5), 2u);  // only what is there
    io.restart();
    io.poll();
    EXPECT_FALSE(sockets[0].is_open());
    EXPECT_FALSE(sockets[2].is_open());
    EXPECT_EQ(idle.close_oldest(1), 0u);
}

TEST(IdleConnections, AConnectionThatStoppedWaitingIsLeftAlone) {
    asio::io_context io;
    IdleConnections idle;
    auto served = open_socket(io);
    auto moved_on = open_socket(io);
    { auto waiting = idle.enter(served, Clock::now()); }  // its request came: out of the table
    EXPECT_EQ(idle.size(), 0u);
    EXPECT_EQ(idle.close_oldest(1), 0u);

    // Taken out to be closed, but its request arrives before the close runs.
    std::optional<IdleConnections::Waiting> waiting(idle.enter(moved_on, Clock::now()));
    EXPECT_EQ(idle.close_oldest(1), 1u);
    waiting.reset();
    io.poll();
    EXPECT_TRUE(moved_on.is_open());
    EXPECT_TRUE(served.is_open());
}

TEST(IdleConnections, MovedWaitsKeepTheirPlace) {
    asio::io_context io;
    IdleConnections idle;
    auto first = open_socket(io);
    auto second = open_socket(io);
    std::optional<IdleConnections::Waiting> kept;
    {
        auto waiting = idle.enter(first, Clock::now());
        kept.emplace(std::move(waiting));
    }
    std::optional<IdleConnections::Waiting> other(idle.enter(second, Clock::now() + 1s));
    other.reset();  // dropping a place leaves it
    EXPECT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle.close_oldest(1), 1u);
    io.poll();
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.is_open());
}

// Connections on worker threads enter and leave while another thread closes the oldest,
// as the accept loop does under descriptor pressure: no race, and every close that
// reaches a socket happens on that socket's thread.
TEST(IdleConnections, WorkersAndTheAcceptLoopShareTheTable) {
    constexpr int kWorkers = 4;
    constexpr std::size_t kCloses = 200;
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
    std::atomic<int> closed{0};
    // Each worker's connection waits from one handler to the next, then waits anew, until the
    // closing thread has taken its share; a close queued meanwhile finds it waiting.
    struct Connection {
        tcp::socket socket;
        std::optional<IdleConnections::Waiting> waiting;

        void round(IdleConnections& idle, std::atomic<bool>& stop, std::latch& finished, std::atomic<int>& closed) {
            if (!socket.is_open()) {
                ++closed;
                socket.open(tcp::v4());
            }
            waiting.reset();
            if (stop) {
                finished.count_down();
                return;
            }
            waiting.emplace(idle.enter(socket, Clock::now()));
            asio::post(socket.get_executor(), [&] { round(idle, stop, finished, closed); });
        }
    };
    std::vector<std::unique_ptr<Connection>> connections;
    for (auto& io : contexts) {
        connections.push_back(std::make_unique<Connection>(Connection{open_socket(*io), std::nullopt}));
        asio::post(*io, [&, c = connections.back().get()] { c->round(idle, stop, finished, closed); });
    }
    // The workers go on until the closes have been taken, however the threads are scheduled.
    std::size_t taken = 0;
    while (taken < kCloses) taken += idle.close_oldest(1);
    stop = true;
    finished.wait();
    guards.clear();
    for (auto& thread : threads) thread.join();  // once every queued close has run
    connections.clear();
    EXPECT_EQ(idle.size(), 0u);
    // Only closes taken out of the table reach a socket, and only while it still waits.
    EXPECT_LE(static_cast<std::size_t>(closed.load()), taken);
}

}  // namespace
}  // namespace korvel::http
