#include "logging/record_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
using logging::RecordQueue;
using namespace std::chrono_literals;

using Cause = RecordQueue::Cause;

// A step of one thread that logs and writes in turn: queue a record, take the next thing to
// write and check it (the previous one is then written), or close the queue.
struct Step {
    enum { push, take, close } op;
    std::string record;
    std::size_t dropped = 0;          // for take: the loss reported before `record`
    std::optional<Cause> cause = {};  // and why, where the case says
};

Step push(std::string record) { return {Step::push, std::move(record)}; }
Step take(std::string record, std::size_t dropped = 0, std::optional<Cause> cause = {}) {
    return {Step::take, std::move(record), dropped, cause};
}
const Step close_queue{Step::close, {}};

struct QueueCase {
    const char* name;
    RecordQueue::Limits limits;
    std::vector<Step> steps;
    RecordQueue::Clock::duration report_every = {};
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueTest : public testing::TestWithParam<QueueCase> {};

TEST_P(QueueTest, KeepsOrderAndReportsEachLossWhereItHappened) {
    RecordQueue queue(GetParam().limits, GetParam().report_every);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        if (step.op == Step::push) {
            queue.push(step.record);
            continue;
        }
        if (step.op == Step::close) {
            queue.close();
            continue;
        }
        auto next = queue.take();
        ASSERT_TRUE(next) << "step " << i;
        EXPECT_EQ(next->record, step.record) << "step " << i;
        EXPECT_EQ(next->dropped, step.dropped) << "step " << i;
        if (step.cause) {
            EXPECT_EQ(next->cause, *step.cause) << "step " << i;
        }
    }
    queue.close();
    EXPECT_FALSE(queue.take()) << "something left over";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueTest,
    testing::Values(
        QueueCase{"in_order", {100, 10}, {push("a"), push("b"), push("c"), take("a"), take("b"), take("c")}},
        QueueCase{"full_by_count",
                  {100, 2},
                  {push("a"), push("b"), push("c"), push("d"), take("a"), push("e"), take("b"), take("e", 2)}},
        QueueCase{"full_by_bytes", {5, 10}, {push("aa"), push("bbb"), push("c"), take("aa"), take("bbb"), take("", 1)}},
        // The record being written keeps its room until the writer comes back for more.
        QueueCase{"room_held_while_written",
                  {4, 10},
                  {push("aaa"), take("aaa"), push("bb"), take("", 1), push("bb"), take("bb")}},
        QueueCase{"larger_than_the_whole_queue", {3, 10}, {push("abcd"), push("ab"), take("ab", 1)}},
        QueueCase{
            "each_gap_counted_apart",
            {100, 1},
            {push("a"), push("x"), take("a"), push("b"), push("x"), push("x"), take("b", 1), push("c"), take("c", 2)}},
        QueueCase{
            "loss_at_the_end_reported_alone", {100, 1}, {push("a"), push("x"), push("x"), take("a"), take("", 2)}},
        // With a report interval: a loss is reported once the interval has passed since the writer
        // came to the first of those not yet reported, before the first record then (here never,
        // as it is an hour), or alone, or at the close; all together, with the count since the last.
        QueueCase{"losses_within_the_interval_reported_together",
                  {100, 1},
                  {push("a"), push("x"), take("a"), push("b"), push("x"), take("b"), push("c"), take("c"), push("d"),
                   push("x"), push("x"), take("d"), push("e"), take("e"), close_queue, take("", 4)},
                  1h},
        // All lost while the writer waited on one write: nobody read the log meanwhile.
        QueueCase{"losses_during_one_write_mean_an_unread_log",
                  {100, 2},
                  {push("a"), take("a"), push("b"), push("c"), push("x"), push("x"), push("x"), take("b"), take("c"),
                   push("d"), take("d"), close_queue, take("", 3, Cause::unread)},
                  1h},
        // A stall outweighs the few lost before it.
        QueueCase{"most_lost_during_one_write_mean_an_unread_log",
                  {100, 1},
                  {push("a"), push("x"), take("a"), push("b"), take("b"), push("c"), push("x"), push("x"), push("x"),
                   take("c"), push("d"), take("d"), close_queue, take("", 4, Cause::unread)},
                  1h},
        // Lost while the writer got through one write after another: the log is read, too slowly.
        QueueCase{"losses_over_several_writes_mean_a_slow_log",
                  {100, 1},
                  {push("a"), push("x"), take("a"), push("b"), take("b"), push("c"), push("x"), take("c"), push("d"),
                   push("x"), take("d"), push("e"), take("e"), close_queue, take("", 3, Cause::slow)},
                  1h}),
    [](const auto& info) { return info.param.name; });

TEST(RecordQueue, ARecordThatCouldNotBeMadeIsCountedAsLost) {
    RecordQueue queue({100, 10});
    queue.push("a");
    queue.drop();
    queue.push("b");
    EXPECT_EQ(queue.take()->record, "a");
    auto next = queue.take();
    EXPECT_EQ(next->dropped, 1u);
    EXPECT_EQ(next->record, "b");
}

// The writer sleeps until there is something to write, and ends once the queue is closed
// and empty.
TEST(RecordQueue, TheWriterWakesForARecordAndEndsWhenClosed) {
    RecordQueue queue({100, 10});
    std::promise<void> waiting;
    auto writer = std::async(std::launch::async, [&] {
        waiting.set_value();
        std::vector<std::string> taken;
        while (auto next = queue.take()) taken.push_back(next->record);
        return taken;
    });
    waiting.get_future().wait();
    queue.push("a");
    queue.push("b");
    ASSERT_TRUE(queue.flush(std::chrono::steady_clock::now() + 10s));
    queue.close();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get(), (std::vector<std::string>{"a", "b"}));
    queue.push("after");  // refused once closed
    EXPECT_FALSE(queue.take());
}

// A writer stuck on its record (a reader that never reads) holds flush() only until its
// deadline; what was queued then is dropped and reported if the writer ever gets through.
TEST(RecordQueue, FlushGivesUpAtItsDeadlineAndDropsWhatIsQueued) {
    RecordQueue queue({100, 10});
    queue.push("a");
    queue.push("b");
    queue.push("c");
    ASSERT_EQ(queue.take()->record, "a");  // and the writer does not come back

    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.flush(began + 100ms));
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);

    queue.push("d");
    auto next = queue.take();
    EXPECT_EQ(next->dropped, 2u);
    EXPECT_EQ(next->record, "d");
}

// A loss with no record after it is reported alone once the interval has passed since the
// writer came to it, and not before.
TEST(RecordQueue, ALossWithNothingAfterItIsReportedOnceTheIntervalHasPassed) {
    constexpr auto interval = 100ms;
    RecordQueue queue({100, 1}, interval);
    queue.push("a");
    const auto before_the_loss = RecordQueue::Clock::now();
    queue.push("x");
    auto a = queue.take();
    EXPECT_EQ(a->record, "a");
    EXPECT_EQ(a->dropped, 0u);

    auto alone = std::async(std::launch::async, [&] { return queue.take(); });
    ASSERT_EQ(alone.wait_for(10s), std::future_status::ready) << "the loss was never reported";
    EXPECT_GE(RecordQueue::Clock::now() - before_the_loss, interval);
    auto next = alone.get();
    EXPECT_EQ(next->dropped, 1u);
    EXPECT_EQ(next->record, "");
}

// At exit, a loss that the interval holds back is reported at once: the flush does not wait
// for the interval, and the warning comes before the caller's last line.
TEST(RecordQueue, AFlushReportsAHeldBackLossAtOnce) {
    RecordQueue queue({100, 1}, 1h);
    queue.push("a");
    queue.push("x");
    ASSERT_EQ(queue.take()->record, "a");
    auto writer = std::async(std::launch::async, [&] {
        std::vector<std::pair<std::size_t, std::string>> taken;
        while (auto next = queue.take()) taken.emplace_back(next->dropped, next->record);
        return taken;
    });
    EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + 10s));
    queue.close();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get(), (std::vector<std::pair<std::size_t, std::string>>{{1, ""}}));
}

// Many threads logging at once into a queue that overflows: each thread's records come out
// in its order, and every record is either written or counted as lost.
TEST(RecordQueue, EveryRecordIsWrittenOrCountedUnderConcurrentLoggers) {
    constexpr int threads = 6, records = 2000;
    RecordQueue queue({64, 4});
    auto writer = std::async(std::launch::async, [&] {
        std::vector<std::string> taken;
        std::size_t dropped = 0;
        while (auto next = queue.take()) {
            dropped += next->dropped;
            if (!next->record.empty()) taken.push_back(next->record);
        }
        return std::pair(taken, dropped);
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            for (int r = 0; r < records; ++r) queue.push(std::to_string(t) + " " + std::to_string(r));
        });
    for (auto& l : loggers) l.join();
    ASSERT_TRUE(queue.flush(std::chrono::steady_clock::now() + 30s));
    queue.close();
    auto [taken, dropped] = writer.get();

    EXPECT_EQ(taken.size() + dropped, static_cast<std::size_t>(threads * records));
    std::map<int, int> last;
    for (const auto& record : taken) {
        int t = std::stoi(record), r = std::stoi(record.substr(record.find(' ') + 1));
        auto [it, first] = last.try_emplace(t, r);
        if (!first) {
            EXPECT_GT(r, std::exchange(it->second, r)) << "thread " << t;
        }
    }
}

}  // namespace
