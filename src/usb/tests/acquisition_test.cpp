// Acquisition and release through the registry: one connection per wallet, the newest wins,
// and the wallet is never open twice.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <iterator>

#include "wallet_fixture.hpp"

namespace korvel::usb::testing {
namespace {

class AcquisitionTest : public WalletTest {
protected:
    void SetUp() override {
        WalletTest::SetUp();
        fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
        auto created = UsbDevices::create();
        ASSERT_TRUE(created);
        devices_.emplace(std::move(*created));
        ASSERT_TRUE(await(devices_->refresh()));
        sink().clear();
    }

    // Dropping the registry drops its release channels, which ends every loop still running.
    void TearDown() override {
        devices_.reset();
        WalletTest::TearDown();
    }

    Acquired acquire() {
        auto outcome = await(devices_->acquire_device(path));
        if (auto* acquired = std::get_if<Acquired>(&outcome)) return std::move(*acquired);
        throw std::runtime_error("not acquired");
    }

    // One exchange through the echoing wallet; true when the answer is the request.
    bool talks(Acquired& connection, std::uint32_t cid = 0x01020304) {
        const Bytes message = frame(cid, kCmdMsg, {1, 2, 3});
        return exchange(connection.inbound, connection.outbound, message) == message;
    }

    // Ends a connection as a closing page does, and waits for its loop to end.
    void hang_up(Acquired& connection) {
        { auto gone = std::move(connection.inbound); }
        EXPECT_TRUE(ends(connection.outbound));
    }

    static std::string acquired_record() { return std::string("Successfully acquired device: ") + path; }

    std::optional<UsbDevices> devices_;
};

TEST_F(AcquisitionTest, UnknownPathIsNotRegisteredWithoutAHidCallOrARecord) {
    const int calls = fake_hidapi::hid_call_count();
    auto outcome = await(devices_->acquire_device("/dev/hidraw-never-enumerated"));
    EXPECT_TRUE(std::holds_alternative<NotRegistered>(outcome));
    EXPECT_EQ(fake_hidapi::hid_call_count(), calls);
    EXPECT_TRUE(sink().records().empty());
}

TEST_F(AcquisitionTest, SecondConnectionTakesTheWalletAndTheFirstIsEnded) {
    auto first = acquire();
    EXPECT_TRUE(talks(first));
    auto second = acquire();
    EXPECT_EQ(logged(spdlog::level::info, acquired_record()), 2u);
    EXPECT_EQ(logged(spdlog::level::err, "failed to send"), 0u);
    EXPECT_TRUE(ends(first.outbound));
    EXPECT_TRUE(talks(second));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    hang_up(second);
}

TEST_F(AcquisitionTest, ReopeningAfterANormalEndReportsTheLostLoopAndGoesOn) {
    auto first = acquire();
    hang_up(first);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    sink().clear();

    auto second = acquire();
    auto records = sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, "failed to send");
    EXPECT_EQ(records[1].level, spdlog::level::info);
    EXPECT_EQ(records[1].message, acquired_record());
    EXPECT_TRUE(talks(second));
    hang_up(second);
}

TEST_F(AcquisitionTest, TakeoverWhoseOpenFailsStillDisplacesTheHolderAndLeavesTheWalletFree) {
    auto first = acquire();
    fake_hidapi::fail_open(path, true);
    auto outcome = await(devices_->acquire_device(path));
    ASSERT_TRUE(std::holds_alternative<AcquireFailed>(outcome));
    EXPECT_FALSE(std::get<AcquireFailed>(outcome).message.empty());
    EXPECT_TRUE(ends(first.outbound));
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);

    // Free, not held by a gone loop: the next acquisition has nobody to ask.
    fake_hidapi::fail_open(path, false);
    sink().clear();
    auto third = acquire();
    EXPECT_EQ(logged(spdlog::level::err, "failed to send"), 0u);
    EXPECT_TRUE(talks(third));
    hang_up(third);
}

TEST_F(AcquisitionTest, UnpluggingDropsTheEntryAndEndsItsLoop) {
    auto connection = acquire();
    fake_hidapi::unplug(path);
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_TRUE(await(devices_->devices()).empty());
    EXPECT_TRUE(ends(connection.outbound));
    EXPECT_EQ(logged(spdlog::level::info, "Device was plugged out"), 1u);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
}

TEST_F(AcquisitionTest, ListingAndRefreshWaitForATakeoverThatWaitsForAnExchange) {
    fake_hidapi::set_responder(path, {});  // the wallet answers only when told
    auto holder = acquire();
    const Bytes message = frame(0x0A0B0C0D, kCmdMsg, {1});
    ASSERT_TRUE(await(holder.inbound.send(message)));
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 1, kWait));

    // One strand, so the takeover is the first to ask for the registry.
    auto strand = new_strand();
    auto takeover = start(strand, devices_->acquire_device(path));
    auto listing = start(strand, devices_->devices());
    auto refreshed = start(strand, devices_->refresh());
    EXPECT_EQ(takeover.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(listing.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(refreshed.wait_for(0ms), std::future_status::timeout);

    fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
    EXPECT_EQ(await(holder.outbound.receive()), message);
    auto outcome = wait(std::move(takeover));
    EXPECT_EQ(wait(std::move(listing)).size(), 1u);
    EXPECT_TRUE(wait(std::move(refreshed)));
    EXPECT_TRUE(ends(holder.outbound));

    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto& newer = std::get<Acquired>(outcome);
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(newer));
    hang_up(newer);
}

std::size_t thread_count() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST_F(AcquisitionTest, ThousandTakeoversLeaveNoThreadOrHandleBehind) {
    const std::size_t baseline = thread_count();
    std::array<std::optional<Acquired>, 2> connections;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        auto& mine = connections[i % 2];
        auto& other = connections[(i + 1) % 2];
        mine = acquire();
        if (other) {
            ASSERT_TRUE(ends(other->outbound)) << "takeover " << i;
            other.reset();
        }
        ASSERT_TRUE(talks(*mine, i)) << "exchange " << i;
    }
    for (auto& connection : connections)
        if (connection) hang_up(*connection);
    EXPECT_EQ(fake_hidapi::open_handles_total(), 0);
    EXPECT_EQ(fake_hidapi::open_count(path), 1000);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }))
        << thread_count() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace korvel::usb::testing
