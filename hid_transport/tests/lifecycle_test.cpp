#include <algorithm>
#include <atomic>
#include <thread>

#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;

TEST_F(DeviceTest, DeviceFailureEndsThePendingReadAndEveryLaterOne) {
    auto device = open();
    std::optional<Result<std::size_t>> pending;
    std::vector<std::uint8_t> buffer(64);
    start_read(device, buffer, pending);
    std::thread runner([&] { run(); });
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));

    fake_hidapi::fail_reads(path);
    runner.join();
    EXPECT_EQ(pending, Result<std::size_t>(inner_channel_dead));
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

    std::atomic<bool> destroyed{false};
    bool destroyed_before_release = true;
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        destroyed_before_release = destroyed.load();
        GetParam().release();
    });
    device.reset();
    destroyed = true;
    int handles_after = fake_hidapi::open_handles(path);
    releaser.join();
    runner.join();

    EXPECT_FALSE(destroyed_before_release);
    EXPECT_EQ(handles_after, 0);
    EXPECT_EQ(logged(info, "device read thread joined"), 1u);
    // The read in flight completes rather than waiting for good.
    EXPECT_EQ(pending, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, DestroyingWhileBlocked,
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
    EXPECT_EQ(read_now(first, buffer), Result<std::size_t>(closed_device));

    fake_hidapi::push_report(path, counting(64));
    EXPECT_EQ(read_now(second, buffer), Result<std::size_t>(64));

    // Assigning over an open Device closes the one it held.
    fake_hidapi::plug({.path = "/dev/hidraw-other"});
    second = Device(hid_open_path("/dev/hidraw-other"));
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_EQ(fake_hidapi::open_handles("/dev/hidraw-other"), 1);
}

}  // namespace
}  // namespace hid_transport::testing
