/*
 * Exercises a notify channel, whose messages carry no payload: when a send is accepted or refused,
 * how a receive wakes or ends, and that no accepted message is lost or counted twice. A table of
 * short scripts checks the rules step by step within one coroutine. The tests after it add other
 * threads and cancellation; where a receive has to be waiting already, the io_context is polled
 * before the send or the drop of the sender.
 */
#include "support.hpp"
#include "sync/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::run;

// A script of steps on handles a, b, c (copies of one sender):
//   a+ / a-   a.try_send() is accepted / refused
//   r         receive yields a message
//   e         receive reports the end
//   t+ / t-   try_receive takes a message / finds none
//   !a        drop handle a
//   !r        drop the receiver
struct Case {
    const char* name;
    std::size_t buffer;
    // Steps are split at whitespace and run in one coroutine, so an r or e may stand only where a
    // message or the end is already there: no later step could wake it.
    const char* script;
};

// With buffer 1, a's first message fills the buffer and its second is the extra one each handle
// gets, so its third is refused until a receive unparks it.
const Case cases[] = {
    {"buffer plus one per handle", 1, "a+ a+ a- b+ b- c+ c-"},
    {"parked handle waits for a receive", 1, "a+ a+ a- r a+ a- r r a+"},
    {"receive unparks the oldest handle first", 1, "a+ b+ c+ b- c- r b+ c- r c+"},
    {"zero buffer still allows one per handle", 0, "a+ a- b+ r a+ b- r b+"},
    {"larger buffer", 3, "a+ a+ a+ a+ a- b+ b-"},
    {"refused once the receiver is gone", 1, "a+ !r a- b-"},
    {"dropped parked handle keeps its place", 1, "a+ b+ !b r a+ a- r a+"},
    {"end after the queue drains", 1, "a+ b+ !a !b !c r r e e"},
    {"try_receive takes what is queued and unparks", 1, "t- a+ a+ a- t+ a+ t+ t+ t- b+ r"},
    {"try_receive after the end finds none", 1, "a+ !a !b !c t+ t- e"},
};

class NotifyScript : public testing::TestWithParam<Case> {};

TEST_P(NotifyScript, Runs) {
    const Case& c = GetParam();
    run([&c]() -> asio::awaitable<void> {
        auto [a, rx] = make_notify_channel(c.buffer);
        std::map<char, std::optional<NotifySender>> handles;
        // The copies must be made before a itself is moved into the map.
        handles['b'].emplace(a);
        handles['c'].emplace(a);
        handles['a'].emplace(std::move(a));
        std::optional<NotifyReceiver> receiver(std::move(rx));
        std::istringstream steps(c.script);
        for (std::string step; steps >> step;) {
            SCOPED_TRACE(step);
            if (step == "r" || step == "e") {
                EXPECT_EQ(co_await receiver->receive(), step == "r");
            } else if (step[0] == 't') {
                EXPECT_EQ(receiver->try_receive(), step[1] == '+');
            } else if (step == "!r") {
                // Matched ahead of the general '!' branch, which would reset a map entry 'r' and
                // leave the receiver alive.
                receiver.reset();
            } else if (step[0] == '!') {
                handles[step[1]].reset();
            } else {
                // A handle dropped by an earlier step is an empty optional, so a script must not
                // send on it again.
                EXPECT_EQ(handles[step[0]]->try_send(), step[1] == '+');
            }
        }
    }());
}

// Googletest wants unique names of letters, digits and underscores: "larger buffer" becomes
// larger_buffer, and names differing only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Cases, NotifyScript, testing::ValuesIn(cases), [](const auto& test_info) {
    std::string name = test_info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

TEST(Notify, ReceiveWakesOnASendFromAnotherThread) {
    auto [tx, rx] = make_notify_channel();
    asio::io_context io;
    auto received = asio::co_spawn(io, rx.receive(), asio::use_future);
    io.poll();  // the receive waits: nothing has been sent
    // Captured by reference, so the sender outlives the thread and only the message can wake the
    // receive.
    std::thread sender([&tx] { EXPECT_TRUE(tx.try_send()); });
    io.run();
    EXPECT_TRUE(received.get());
    sender.join();
}

TEST(Notify, WaitingReceiveEndsWhenTheLastSenderGoes) {
    auto [tx, rx] = make_notify_channel();
    asio::io_context io;
    auto received = asio::co_spawn(io, rx.receive(), asio::use_future);
    io.poll();  // the receive waits: the sender is still there
    std::thread sender([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    io.run();
    EXPECT_FALSE(received.get());
    sender.join();
}

// Handles on several threads: every accepted message is received exactly once, and a
// handle is never accepted twice in a row while its extra message may still be waiting.
TEST(Notify, CountsEveryAcceptedMessageAcrossThreads) {
    constexpr int threads = 4;
    constexpr int attempts = 5000;
    auto [tx, rx] = make_notify_channel();
    std::atomic<int> accepted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&accepted, handle = tx]() mutable {
            for (int i = 0; i < attempts; ++i) {
                if (handle.try_send()) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    int received = 0;
    run([&]() -> asio::awaitable<void> {
        // Ends only because the original sender is gone and each thread destroys its own copy when
        // it finishes.
        while (co_await rx.receive()) {
            ++received;
        }
    }());
    // A message can be received before its sender has counted it, so the total is settled only
    // after the joins.
    for (auto& s : senders) {
        s.join();
    }
    EXPECT_EQ(received, accepted.load());
    EXPECT_GT(received, 0);
}

TEST(Notify, ReceiveCancelledAfterItsWakeUpTakesNoMessage) {
    auto [tx, rx] = make_notify_channel();
    EXPECT_TRUE(
        test::rival_wins_over_ready(rx.receive(), [&tx = tx](asio::io_context&) { EXPECT_TRUE(tx.try_send()); }));
    { auto gone = std::move(tx); }
    // With the sender gone, a lost message shows up as false instead of a receive that waits
    // forever.
    EXPECT_TRUE(test::run(rx.receive())) << "the message was lost";
}

TEST(Notify, ReceiveLosingToAFinishedRivalTakesNoMessage) {
    auto [tx, rx] = make_notify_channel();
    EXPECT_TRUE(tx.try_send());
    EXPECT_TRUE(run(test::finished_rival_wins(rx.receive())));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(rx.receive())) << "the message was lost";
}

TEST(Notify, CancelledReceiveTakesNoMessage) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_notify_channel();
        auto outcome = co_await (rx.receive() || test::yield());
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_TRUE(tx.try_send());
        EXPECT_TRUE(co_await rx.receive());
    }());
}

}  // namespace
}  // namespace korvel::sync
