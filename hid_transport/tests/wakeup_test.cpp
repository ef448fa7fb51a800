#include <atomic>
#include <random>
#include <thread>

#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t read_total = 100'000;

fake_hidapi::Bytes numbered(std::uint32_t sequence) {
    fake_hidapi::Bytes report(64, 0);
    for (int i = 0; i < 4; ++i) report[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return report;
}

std::uint32_t sequence_of(std::span<const std::uint8_t> report) {
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) sequence |= std::uint32_t{report[i]} << (8 * i);
    return sequence;
}

// Reads one report after the other, each read started from the completion of the one
// before, on whichever worker thread runs it.
struct ReadChain {
    Device& device;
    asio::io_context& ctx;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64);
    std::uint32_t completions = 0;
    std::uint32_t out_of_order = 0;
    std::uint32_t failures = 0;

    void next() {
        device.async_read(buffer, asio::bind_executor(ctx, [this](Result<std::size_t> r) {
                              if (!r || *r != 64)
                                  ++failures;
                              else if (sequence_of(buffer) != completions)
                                  ++out_of_order;
                              if (++completions < read_total) next();
                          }));
    }
};

TEST_F(DeviceTest, EveryReadCompletesOnceAndInOrderUnderRacingReplies) {
    logging::set_level(spdlog::level::info);  // per-report records would dominate the run
    auto device = open();
    ReadChain chain{device, ctx};

    // The device answers each read from its own thread after a short random delay; it
    // sometimes answers before the read has reached hidapi, so both orders occur.
    std::thread responder([] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> delay_ns(0, 4000);
        for (std::uint32_t i = 0; i < read_total; ++i) {
            if (random() % 2 == 0 && !fake_hidapi::wait_for_blocked_read(path, 10s)) return;
            auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns(random));
            while (std::chrono::steady_clock::now() < until) {}
            fake_hidapi::push_report(path, numbered(i));
        }
    });
    chain.next();
    // Two workers, so that a read is woken on another thread than the one that started it.
    std::thread worker([&] { ctx.run(); });
    ctx.run();
    worker.join();
    responder.join();

    EXPECT_EQ(chain.completions, read_total);
    EXPECT_EQ(chain.out_of_order, 0u);
    EXPECT_EQ(chain.failures, 0u);
    EXPECT_EQ(fake_hidapi::reports_read(path), static_cast<int>(read_total));
}

}  // namespace
}  // namespace hid_transport::testing
