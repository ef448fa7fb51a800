#include <algorithm>
#include <future>
#include <thread>

#include <fmt/ranges.h>

#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

TEST_F(DeviceTest, DeviceFailureEndsThePendingReadAndEveryLaterOne) {
    auto device = open();
    std::optional<Result<std::size_t>> pending;
    std::vector<std::uint8_t> buffer(64);
    start_read(device, buffer, pending);
    std::thread runner([&] { run(); });
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    EXPECT_FALSE(device.broken());

    fake_hidapi::fail_reads(path);
    runner.join();
    EXPECT_EQ(pending, Result<std::size_t>(inner_channel_dead));
    EXPECT_TRUE(device.broken());
    auto records = sink().records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Record& r) {
        return r.level == err && r.message.starts_with("hidapi failed: ") && r.message.size() > 15;
    }));

    for (int later = 1; later <= 2; ++later) {
        EXPECT_EQ(read_now(device, buffer), Result<std::size_t>(inner_channel_dead));
        EXPECT_EQ(logged(err, "failed to send waker"), static_cast<std::size_t>(later));
    }
    // A failed read leaves writing alone.
    EXPECT_EQ(device.write(counting(64)), Result<std::size_t>(64));
}

TEST_F(DeviceTest, DestroyingAnIdleDeviceStopsTheReaderAndClosesTheHandle) {
    {
        auto device = open();
        EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    }
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_EQ(logged(info, "No more wakers, shutting down"), 1u);
    EXPECT_EQ(logged(info, "device read thread joined"), 1u);
}

// How the hidapi read blocked at destruction returns, and what the read in flight then
// completes with.
struct Release {
    const char* name;
    void (*release)();
    Result<std::size_t> expected;
};

class DestroyingWhileBlocked : public DeviceTest, public ::testing::WithParamInterface<Release> {};

TEST_P(DestroyingWhileBlocked, WaitsForTheReadThenClosesTheHandle) {
    std::optional<Device> device(open());
    std::optional<Result<std::size_t>> pending;
    std::vector<std::uint8_t> buffer(64);
    start_read(*device, buffer, pending);
    std::thread runner([&] { run(); });
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    const int reads_before = fake_hidapi::read_count(path);

    // What hidapi has seen by the time the destruction returns: reads returned, handles open.
    std::promise<std::pair<int, int>> at_return;
    std::thread destroyer([&] {
        device.reset();
        at_return.set_value({fake_hidapi::read_count(path), fake_hidapi::open_handles(path)});
    });
    ASSERT_TRUE(eventually([] { return logged(debug, "dropping hid connection") == 1; }));
    GetParam().release();
    // The record comes just before the Device closes its request queue. An empty read that
    // beats the close is read again, as for a Device that is not going: that read is released
    // the same way, until one comes after the close.
    auto returned = at_return.get_future();
    int releases = 1;
    while (returned.wait_for(10ms) != std::future_status::ready) {
        if (fake_hidapi::read_count(path) == reads_before + releases && fake_hidapi::wait_for_blocked_read(path, 0ms)) {
            GetParam().release();
            ++releases;
        }
    }
    const auto [reads, handles] = returned.get();
    destroyer.join();
    runner.join();

    // Every blocked read had returned before the destruction did, and the handle went after it.
    EXPECT_EQ(reads, reads_before + releases);
    EXPECT_EQ(handles, 0);
    EXPECT_EQ(logged(info, "device read thread joined"), 1u);
    // The read in flight completes rather than waiting for good.
    EXPECT_EQ(pending, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Releases, DestroyingWhileBlocked,
                         ::testing::Values(
                             // It still gets the report it asked for.
                             Release{"Report", [] { fake_hidapi::push_report(path, counting(64)); }, 64},
                             // Nobody is left to ask for another.
                             Release{"EmptyRead", [] { fake_hidapi::return_empty_read(path); },
                                     Error{Error::Kind::invalid_data, "Failed internal send"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, MovedFromDeviceIsClosedAndTheMovedToOneWorks) {
    auto first = open();
    Device second(std::move(first));
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(first.write(buffer), Result<std::size_t>(closed_device));
    EXPECT_EQ(first.discard_waiting(1), Result<std::size_t>(closed_device));
    EXPECT_EQ(read_now(first, buffer), Result<std::size_t>(closed_device));
    EXPECT_FALSE(first.broken());

    fake_hidapi::push_report(path, counting(64));
    EXPECT_EQ(read_now(second, buffer), Result<std::size_t>(64));

    // Assigning over an open Device closes the one it held.
    fake_hidapi::plug({.path = "/dev/hidraw-other"});
    second = open("/dev/hidraw-other");
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_EQ(fake_hidapi::open_handles("/dev/hidraw-other"), 1);
}

TEST_F(DeviceTest, DiscardingDropsWhatIsWaitingUpToItsBoundWithoutWaiting) {
    auto device = open();
    for (std::uint8_t k = 0; k < 5; ++k) fake_hidapi::push_report(path, counting(64, k));
    EXPECT_EQ(device.discard_waiting(3), Result<std::size_t>(3));
    EXPECT_EQ(logged(debug, "Discarded " + fmt::format("{}", counting(64, 0))), 1u);
    EXPECT_EQ(device.discard_waiting(10), Result<std::size_t>(2));
    EXPECT_EQ(device.discard_waiting(10), Result<std::size_t>(0));  // none left: no wait

    // The handle still blocks: the next read waits for the next report.
    std::optional<Result<std::size_t>> result;
    std::vector<std::uint8_t> buffer(64);
    start_read(device, buffer, result);
    std::thread runner([&] { run(); });
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    fake_hidapi::push_report(path, counting(64, 9));
    runner.join();
    EXPECT_EQ(buffer, counting(64, 9));
}

TEST_F(DeviceTest, DiscardingOnAFailedDeviceFailsAndEndsTheReader) {
    auto device = open();
    fake_hidapi::fail_reads(path);
    EXPECT_EQ(device.discard_waiting(10), Result<std::size_t>(Error{Error::Kind::other, "hidapi failed"}));
    EXPECT_TRUE(device.broken());
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(read_now(device, buffer), Result<std::size_t>(inner_channel_dead));
}

}  // namespace
}  // namespace hid_transport::testing
