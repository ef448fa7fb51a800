// Acquisition and release through the registry: one connection per wallet, the newest wins,
// and the wallet is never open twice.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <iterator>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "wallet_fixture.hpp"

namespace korvel::usb::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class AcquisitionTest : public WalletTest {
protected:
    static constexpr const char* other_path = "/dev/hidraw-wallet-other";

    void SetUp() override {
        WalletTest::SetUp();
        fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
        auto created = UsbDevices::create();
        ASSERT_TRUE(created);
        devices_.emplace(std::move(*created));
        ASSERT_TRUE(await(devices_->refresh()));
        sink().clear();
    }

    // Dropping the registry drops its release channels, which ends every loop still running;
    // it joins the HID thread, so no enumeration may still be held up.
    void TearDown() override {
        fake_hidapi::delay_enumeration(0ms);
        devices_.reset();
        WalletTest::TearDown();
    }

    Acquired acquire(const std::string& at = path) {
        auto outcome = await(devices_->acquire_device(at));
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

    // A connection in the middle of an exchange that the wallet answers only when told.
    struct Stalled {
        Acquired connection;
        Bytes message;
    };
    Stalled stall() {
        fake_hidapi::set_responder(path, {});
        Stalled stalled{acquire(), frame(0x0A0B0C0D, kCmdMsg, {1})};
        if (!await(stalled.connection.inbound.send(stalled.message))) throw std::runtime_error("inbound closed");
        if (!fake_hidapi::wait_for_writes(path, 1, kWait)) throw std::runtime_error("nothing reached the wallet");
        return stalled;
    }
    // The wallet answers at last: the exchange in flight ends with the wallet.
    void answer(Stalled& stalled) {
        fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
        EXPECT_EQ(await(stalled.connection.outbound.receive()), stalled.message);
    }

    // Whether `count` takeovers have asked a holder to give the wallet up.
    bool asked_holder(std::size_t count) {
        return eventually([&] { return logged(spdlog::level::debug, waiting_record()) == count; });
    }

    // An acquisition of the wallet that gives up once `stop` completes; true when it did.
    asio::awaitable<bool> gives_up(sync::CompletionReceiver& stop) {
        auto outcome = co_await (devices_->acquire_device(path) || stop.wait());
        co_return std::holds_alternative<std::monostate>(outcome);
    }

    static std::string acquired_record() { return std::string("Successfully acquired device: ") + path; }
    static std::string opening_record() { return std::string("opening ") + path; }
    static std::string waiting_record() { return std::string("Waiting for the holder of ") + path + " to give it up"; }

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
    EXPECT_EQ(sink().records(), (std::vector<Record>{{spdlog::level::err, "failed to send"},
                                                     {spdlog::level::debug, opening_record()},
                                                     {spdlog::level::info, acquired_record()}}));
    EXPECT_TRUE(talks(second));
    hang_up(second);
}

TEST_F(AcquisitionTest, TakeoverWhoseOpenFailsStillDisplacesTheHolderAndLeavesTheWalletFree) {
    auto first = acquire();
    fake_hidapi::fail_open(path, true);
    auto outcome = await(devices_->acquire_device(path));
    ASSERT_TRUE(std::holds_alternative<AcquireFailed>(outcome));
    const std::string& error = std::get<AcquireFailed>(outcome).message;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    // hidapi's own text, so that a permission problem shows in the log.
    EXPECT_EQ(logged(spdlog::level::warn, std::string("failed to open ") + path + ": " + error), 1u);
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

TEST_F(AcquisitionTest, ListingRefreshAndOtherWalletsGoOnWhileATakeoverWaitsForAnExchange) {
    fake_hidapi::plug({.path = other_path});
    fake_hidapi::set_responder(other_path, fake_hidapi::echo_responder());
    ASSERT_TRUE(await(devices_->refresh()));
    auto holder = stall();
    auto takeover = start(devices_->acquire_device(path));
    ASSERT_TRUE(asked_holder(1));

    EXPECT_EQ(await(devices_->devices()).size(), 2u);
    EXPECT_TRUE(await(devices_->refresh()));
    auto elsewhere = acquire(other_path);
    EXPECT_TRUE(talks(elsewhere));
    hang_up(elsewhere);
    EXPECT_EQ(takeover.wait_for(0ms), std::future_status::timeout) << "did not wait for the exchange";

    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    auto outcome = wait(std::move(takeover));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto& newer = std::get<Acquired>(outcome);
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(newer));
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    hang_up(newer);
}

TEST_F(AcquisitionTest, TwoTakeoversOfABusyWalletEndWithTheNewerHoldingIt) {
    auto holder = stall();
    // One strand: the older takeover asks for the wallet first.
    auto strand = new_strand();
    auto older = start(strand, devices_->acquire_device(path));
    auto newer = start(strand, devices_->acquire_device(path));
    ASSERT_TRUE(asked_holder(1));
    EXPECT_EQ(older.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(newer.wait_for(0ms), std::future_status::timeout);

    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    auto first = wait(std::move(older));
    auto second = wait(std::move(newer));
    ASSERT_TRUE(std::holds_alternative<Acquired>(first));
    ASSERT_TRUE(std::holds_alternative<Acquired>(second));
    EXPECT_TRUE(ends(std::get<Acquired>(first).outbound));
    EXPECT_TRUE(talks(std::get<Acquired>(second)));
    EXPECT_EQ(logged(spdlog::level::info, acquired_record()), 3u);
    EXPECT_EQ(fake_hidapi::open_count(path), 3);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    hang_up(std::get<Acquired>(second));
}

// The pages that wait go away: each acquisition ends without waiting for the holder, whose
// exchange still ends with the wallet; after it, the wallet is opened once more, and only once.
TEST_F(AcquisitionTest, TakeoversGivenUpWhileTheHolderIsBusyEndAtOnceAndLeaveOneOpen) {
    constexpr int waiting = 200;
    auto holder = stall();
    auto [stop, stopped] = sync::make_completion();
    auto strand = new_strand();
    std::vector<std::future<bool>> takeovers;
    for (int i = 0; i < waiting; ++i) takeovers.push_back(start(strand, gives_up(stopped)));
    // Behind every look-up: all of them wait for their turn now, and the first asks the holder.
    wait(start(strand, devices_->devices()));
    ASSERT_TRUE(asked_holder(1));

    stop.complete();
    for (auto& takeover : takeovers) EXPECT_TRUE(wait(std::move(takeover)));
    EXPECT_EQ(fake_hidapi::open_count(path), 1);

    // A takeover after them still waits until the holder has closed the wallet.
    sink().clear();
    auto next = start(devices_->acquire_device(path));
    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    auto outcome = wait(std::move(next));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto& newer = std::get<Acquired>(outcome);
    EXPECT_EQ(logged(spdlog::level::err, "failed to send"), 0u) << "the holder had been asked already";
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(newer));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    hang_up(newer);
}

// An open that waits behind an enumeration on the HID thread is given up: it is made later and
// closed at once, before the next acquisition's open.
TEST_F(AcquisitionTest, OpenGivenUpBehindASlowEnumerationIsClosedBeforeTheNextOpen) {
    fake_hidapi::delay_enumeration(std::chrono::hours(1));
    const int enumerations = fake_hidapi::enumeration_count();
    auto scanning = start(devices_->refresh());
    ASSERT_TRUE(eventually([&] { return fake_hidapi::enumeration_count() > enumerations; }));
    auto [stop, stopped] = sync::make_completion();
    auto given_up = start(gives_up(stopped));
    ASSERT_TRUE(eventually([] { return logged(spdlog::level::debug, opening_record()) == 1; }));
    stop.complete();
    EXPECT_TRUE(wait(std::move(given_up)));
    EXPECT_EQ(fake_hidapi::open_count(path), 0) << "the HID thread is still enumerating";

    auto next = start(devices_->acquire_device(path));
    ASSERT_TRUE(eventually([] { return logged(spdlog::level::debug, opening_record()) == 2; }));
    fake_hidapi::delay_enumeration(0ms);
    EXPECT_TRUE(wait(std::move(scanning)));
    auto outcome = wait(std::move(next));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    EXPECT_TRUE(talks(std::get<Acquired>(outcome)));
    hang_up(std::get<Acquired>(outcome));
}

// The holder's exchange fails with the wallet gone, and the holder gives the wallet up to the
// takeover that asked, which then finds nothing to open.
TEST_F(AcquisitionTest, UnpluggingAWalletWhileATakeoverWaitsEndsTheHolderAndFailsTheTakeover) {
    auto holder = stall();
    auto takeover = start(devices_->acquire_device(path));
    ASSERT_TRUE(asked_holder(1));
    fake_hidapi::unplug(path);
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_TRUE(await(devices_->devices()).empty());
    EXPECT_TRUE(ends(holder.connection.outbound));
    EXPECT_TRUE(std::holds_alternative<AcquireFailed>(wait(std::move(takeover))));
    EXPECT_EQ(fake_hidapi::open_count(path), 1);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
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
