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

    // The registry's last handle joins the HID thread, so no enumeration may still be held up.
    // Every loop has ended by now: each keeps a handle.
    void TearDown() override {
        fake_hidapi::delay_enumeration(0ms);
        devices_.reset();
        WalletTest::TearDown();
    }

    // A connection's side of an acquired wallet, with its device loop running, as the relay
    // runs it: awaited, here on a strand of its own.
    struct Connection {
        sync::Sender<Bytes> inbound;
        sync::Receiver<Bytes> outbound;
        std::future<LoopEnd> loop;
    };
    Connection connect(Acquired acquired) {
        return {std::move(acquired.inbound), std::move(acquired.outbound), start(std::move(acquired.device))};
    }

    Connection acquire(const std::string& at = path) {
        auto outcome = await(devices_->acquire_device(at));
        if (auto* acquired = std::get_if<Acquired>(&outcome)) return connect(std::move(*acquired));
        throw std::runtime_error("not acquired");
    }

    // One exchange through the echoing wallet; true when the answer is the request.
    bool talks(Connection& connection, std::uint32_t cid = 0x01020304) {
        const Bytes message = frame(cid, kCmdMsg, {1, 2, 3});
        return exchange(connection.inbound, connection.outbound, message) == message;
    }

    // Why the connection's loop ended, once it has, its device is closed and its turn gone on.
    LoopEnd ended(Connection& connection) { return wait(std::move(connection.loop)); }

    // Ends a connection as a closing page does, and waits for its loop to end.
    void hang_up(Connection& connection) {
        { auto gone = std::move(connection.inbound); }
        EXPECT_TRUE(ends(connection.outbound));
        EXPECT_EQ(ended(connection), LoopEnd::PageLeft);
    }

    // A connection in the middle of an exchange that the wallet answers only when told.
    struct Stalled {
        Connection connection;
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
    bool asked_holder(std::size_t count) { return logged_eventually(asked_record(), count); }
    // Whether `count` acquisitions have waited for the wallet to be closed.
    bool waited(std::size_t count) { return logged_eventually(waiting_record(), count); }
    static bool logged_eventually(const std::string& record, std::size_t count) {
        return eventually([&] { return logged(spdlog::level::debug, record) == count; });
    }

    // A stop for acquisitions that give up (a page that leaves): dropping the sender stops them.
    using Stop = std::pair<sync::OneShotSender<std::monostate>, sync::OneShotReceiver<std::monostate>>;
    // An acquisition of the wallet that gives up once `stop` ends; true when it did.
    asio::awaitable<bool> gives_up(sync::OneShotReceiver<std::monostate>& stop) {
        auto outcome = co_await (devices_->acquire_device(path) || stop.receive());
        co_return std::holds_alternative<std::optional<std::monostate>>(outcome);
    }

    // A watch that gives up once `stop` ends; true when it did.
    asio::awaitable<bool> watch_gives_up(std::uint64_t version, sync::OneShotReceiver<std::monostate>& stop) {
        auto outcome = co_await (devices_->changed_since(version) || stop.receive());
        co_return outcome.index() == 1;
    }

    static bool superseded(std::future<Acquisition> takeover) {
        return std::holds_alternative<Superseded>(wait(std::move(takeover)));
    }

    static std::string acquired_record() { return std::string("Successfully acquired device: ") + path; }
    static std::string opening_record() { return std::string("opening ") + path; }
    static std::string asked_record() { return std::string("Waiting for the holder of ") + path + " to give it up"; }
    static std::string waiting_record() { return std::string("waiting for ") + path + " to be closed"; }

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
    EXPECT_EQ(ended(first), LoopEnd::TakenOver);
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
    EXPECT_EQ(ended(first), LoopEnd::Unplugged) << "no page got the wallet: it was not taken over";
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
    EXPECT_TRUE(devices_->snapshot().wallets.empty());
    EXPECT_TRUE(ends(connection.outbound));
    EXPECT_EQ(ended(connection), LoopEnd::Unplugged);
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

    EXPECT_EQ(devices_->snapshot().wallets.size(), 2u);
    EXPECT_TRUE(await(devices_->refresh()));
    auto elsewhere = acquire(other_path);
    EXPECT_TRUE(talks(elsewhere));
    hang_up(elsewhere);
    EXPECT_EQ(takeover.wait_for(0ms), std::future_status::timeout) << "did not wait for the exchange";

    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    auto outcome = wait(std::move(takeover));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    auto& newer = outcome_connection;
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(newer));
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    hang_up(newer);
}

// Takeovers one after another while the holder's exchange stalls: each newer one ends the
// one before at once, so one waits at a time; the newest gets the wallet, opened once more.
TEST_F(AcquisitionTest, OnlyTheNewestOfTheTakeoversOfABusyWalletWaitsAndGetsIt) {
    constexpr int takeovers = 300;
    auto holder = stall();
    std::optional<std::future<Acquisition>> waiting;
    for (int i = 0; i < takeovers; ++i) {
        auto next = start(devices_->acquire_device(path));
        ASSERT_TRUE(waited(i + 1)) << "takeover " << i;
        if (waiting) {
            ASSERT_TRUE(superseded(std::move(*waiting))) << "takeover " << i - 1;
        }
        waiting = std::move(next);
    }
    EXPECT_EQ(logged(spdlog::level::debug, asked_record()), 1u);
    EXPECT_EQ(waiting->wait_for(0ms), std::future_status::timeout);

    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    EXPECT_EQ(ended(holder.connection), LoopEnd::TakenOver);
    auto newest = wait(std::move(*waiting));
    ASSERT_TRUE(std::holds_alternative<Acquired>(newest));
    auto newest_connection = connect(std::move(std::get<Acquired>(newest)));
    EXPECT_TRUE(talks(newest_connection));
    EXPECT_EQ(logged(spdlog::level::info, acquired_record()), 2u);
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    hang_up(newest_connection);
}

// The page that waited leaves; the holder it asked gives the wallet up all the same, and a
// later takeover, with nobody left to ask, waits for that.
TEST_F(AcquisitionTest, ATakeoverGivenUpStillHasTheHolderGiveTheWalletUp) {
    auto holder = stall();
    Stop stop = sync::make_one_shot<std::monostate>();
    auto leaving = start(gives_up(stop.second));
    ASSERT_TRUE(asked_holder(1));
    { auto gone = std::move(stop.first); }
    EXPECT_TRUE(wait(std::move(leaving)));

    auto next = start(devices_->acquire_device(path));
    ASSERT_TRUE(waited(2));
    answer(holder);
    EXPECT_EQ(ended(holder.connection), LoopEnd::TakenOver);
    auto outcome = wait(std::move(next));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    EXPECT_EQ(logged(spdlog::level::debug, asked_record()), 1u);
    EXPECT_EQ(logged(spdlog::level::err, "failed to send"), 0u);
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(outcome_connection));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    hang_up(outcome_connection);
}

// Ways a wallet's entry is dropped for one scan and found again as a new, free entry, while the
// wallet stays plugged and its handle open.
struct LostEntry {
    const char* name;
    void (*lose)(const std::string& path);     // before the first of two refreshes
    void (*restore)(const std::string& path);  // between them
};

class LostEntryTest : public AcquisitionTest, public ::testing::WithParamInterface<LostEntry> {};

// The new entry's page waits until the old entry's loop has ended the exchange in flight and
// closed the device: the wallet is never open twice.
TEST_P(LostEntryTest, TheNewEntrysPageWaitsForTheOldLoopToCloseTheWallet) {
    auto holder = stall();
    GetParam().lose(path);
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_TRUE(devices_->snapshot().wallets.empty());
    GetParam().restore(path);
    ASSERT_TRUE(await(devices_->refresh()));
    ASSERT_EQ(devices_->snapshot().wallets.size(), 1u);

    auto newer = start(devices_->acquire_device(path));
    ASSERT_TRUE(waited(1));
    EXPECT_EQ(logged(spdlog::level::debug, asked_record()), 0u) << "the new entry has no holder to ask";
    EXPECT_EQ(fake_hidapi::open_count(path), 1);

    answer(holder);
    EXPECT_TRUE(ends(holder.connection.outbound));
    EXPECT_EQ(ended(holder.connection), LoopEnd::Unplugged);
    auto outcome = wait(std::move(newer));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    EXPECT_TRUE(talks(outcome_connection));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::double_open_violations(), 0);
    hang_up(outcome_connection);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, LostEntryTest,
    ::testing::Values(LostEntry{"product_string_lost",
                                [](const std::string& at) { fake_hidapi::plug({.path = at, .product = std::nullopt}); },
                                [](const std::string& at) { fake_hidapi::plug({.path = at}); }},
                      LostEntry{"missed_by_an_enumeration",
                                [](const std::string& at) { fake_hidapi::skip_enumerations(at, 1); },
                                [](const std::string&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory as pages follow it: each acquisition is a session of its own, so an open, a
// takeover and the last page's leaving are each one change; a refresh that finds the same
// wallets, and an exchange, are none.
TEST_F(AcquisitionTest, EveryAcquisitionIsASessionOfItsOwnAndEachIsOneChange) {
    const auto free = await(devices_->changed_since(0));
    ASSERT_EQ(free.wallets.size(), 1u);
    EXPECT_EQ(free.wallets[0].session, std::nullopt);
    EXPECT_EQ(await(devices_->changed_since(free.version - 1)).version, free.version) << "any other version is old";

    auto watch = start(devices_->changed_since(free.version));
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_EQ(watch.wait_for(0ms), std::future_status::timeout);
    auto first = acquire();
    const auto opened = wait(std::move(watch));
    EXPECT_EQ(opened.version, free.version + 1);
    ASSERT_TRUE(opened.wallets[0].session);

    watch = start(devices_->changed_since(opened.version));
    EXPECT_TRUE(talks(first));
    EXPECT_EQ(watch.wait_for(0ms), std::future_status::timeout) << "an exchange changed the directory";
    auto second = acquire();
    EXPECT_EQ(ended(first), LoopEnd::TakenOver);
    EXPECT_TRUE(talks(second));
    const auto taken = wait(std::move(watch));
    EXPECT_EQ(devices_->snapshot().version, opened.version + 1) << "a takeover is one change";
    ASSERT_TRUE(taken.wallets[0].session);
    EXPECT_NE(taken.wallets[0].session, opened.wallets[0].session);

    watch = start(devices_->changed_since(taken.version));
    hang_up(second);
    const auto released = wait(std::move(watch));
    EXPECT_EQ(released.version, taken.version + 1);
    EXPECT_EQ(released.wallets, free.wallets);

    // Cancelled, a watch ends at once; a later change still wakes the next.
    Stop stop = sync::make_one_shot<std::monostate>();
    auto cancelled = start(watch_gives_up(released.version, stop.second));
    watch = start(devices_->changed_since(released.version));
    { auto gone = std::move(stop.first); }
    EXPECT_TRUE(wait(std::move(cancelled)));
    fake_hidapi::unplug(path);
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_TRUE(wait(std::move(watch)).wallets.empty());
}

// hidapi's text for the last failed open stays with the wallet until an open succeeds; a
// takeover whose open fails leaves the wallet free, in the same change.
TEST_F(AcquisitionTest, AFailedOpenIsKeptUntilAnOpenSucceeds) {
    const auto before = devices_->snapshot();
    fake_hidapi::fail_open(path, true);
    auto refused = await(devices_->acquire_device(path));
    ASSERT_TRUE(std::holds_alternative<AcquireFailed>(refused));
    const auto failed = devices_->snapshot();
    EXPECT_EQ(failed.version, before.version + 1);
    EXPECT_EQ(failed.wallets[0].open_error, std::get<AcquireFailed>(refused).message);
    EXPECT_EQ(failed.wallets[0].session, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<AcquireFailed>(await(devices_->acquire_device(path))));
    EXPECT_EQ(devices_->snapshot().version, failed.version) << "the same failure again is no change";

    fake_hidapi::fail_open(path, false);
    auto holder = acquire();
    const auto opened = devices_->snapshot();
    EXPECT_EQ(opened.version, failed.version + 1);
    EXPECT_EQ(opened.wallets[0].open_error, std::nullopt);
    EXPECT_TRUE(opened.wallets[0].session);

    fake_hidapi::fail_open(path, true);
    EXPECT_TRUE(std::holds_alternative<AcquireFailed>(await(devices_->acquire_device(path))));
    EXPECT_EQ(ended(holder), LoopEnd::Unplugged) << "the takeover did not get the wallet";
    const auto left = devices_->snapshot();
    EXPECT_EQ(left.version, opened.version + 1);
    EXPECT_EQ(left.wallets[0].session, std::nullopt);
    EXPECT_EQ(left.wallets[0].open_error, failed.wallets[0].open_error);
}

// The HID thread is busy with a slow enumeration, so an acquisition of the free wallet waits
// there for its open with the path's turn in hand.
class BusyHidThreadTest : public AcquisitionTest {
protected:
    void SetUp() override {
        AcquisitionTest::SetUp();
        fake_hidapi::delay_enumeration(std::chrono::hours(1));
        const int enumerations = fake_hidapi::enumeration_count();
        scanning_ = start(devices_->refresh());
        ASSERT_TRUE(eventually([&] { return fake_hidapi::enumeration_count() > enumerations; }));
    }

    void let_the_enumeration_end() {
        fake_hidapi::delay_enumeration(0ms);
        EXPECT_TRUE(wait(std::move(scanning_)));
    }

    std::future<boost::system::result<void, HidError>> scanning_;
};

// Two racing takeovers: the newer comes while the older is opening the wallet, and the newer
// ends up with it. The older's device is closed before the newer's open.
TEST_F(BusyHidThreadTest, ATakeoverThatComesDuringAnOpenGetsTheWalletNext) {
    auto older = start(devices_->acquire_device(path));
    ASSERT_TRUE(logged_eventually(opening_record(), 1));
    auto newer = start(devices_->acquire_device(path));
    ASSERT_TRUE(waited(1));
    let_the_enumeration_end();
    EXPECT_TRUE(superseded(std::move(older)));
    auto outcome = wait(std::move(newer));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    EXPECT_TRUE(talks(outcome_connection));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    EXPECT_EQ(logged(spdlog::level::info, acquired_record()), 1u);
    hang_up(outcome_connection);
}

// A takeover whose page leaves while it waits gives its place up at once: the acquisition that
// is opening the wallet meanwhile keeps it.
TEST_F(BusyHidThreadTest, ATakeoverGivenUpWhileItWaitsLeavesNoPlaceBehind) {
    auto opening = start(devices_->acquire_device(path));
    ASSERT_TRUE(logged_eventually(opening_record(), 1));
    Stop stop = sync::make_one_shot<std::monostate>();
    auto leaving = start(gives_up(stop.second));
    ASSERT_TRUE(waited(1));
    { auto gone = std::move(stop.first); }
    EXPECT_TRUE(wait(std::move(leaving)));
    let_the_enumeration_end();
    auto outcome = wait(std::move(opening));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    EXPECT_TRUE(talks(outcome_connection));
    EXPECT_EQ(fake_hidapi::open_count(path), 1);
    hang_up(outcome_connection);
}

// An open that waits behind an enumeration on the HID thread is given up: it is made later and
// closed at once, before the next acquisition's open.
TEST_F(BusyHidThreadTest, OpenGivenUpBehindASlowEnumerationIsClosedBeforeTheNextOpen) {
    Stop stop = sync::make_one_shot<std::monostate>();
    auto given_up = start(gives_up(stop.second));
    ASSERT_TRUE(logged_eventually(opening_record(), 1));
    { auto gone = std::move(stop.first); }
    EXPECT_TRUE(wait(std::move(given_up)));
    EXPECT_EQ(fake_hidapi::open_count(path), 0) << "the HID thread is still enumerating";

    auto next = start(devices_->acquire_device(path));
    ASSERT_TRUE(logged_eventually(opening_record(), 2));
    let_the_enumeration_end();
    auto outcome = wait(std::move(next));
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    auto outcome_connection = connect(std::move(std::get<Acquired>(outcome)));
    EXPECT_EQ(fake_hidapi::open_count(path), 2);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);
    EXPECT_TRUE(talks(outcome_connection));
    hang_up(outcome_connection);
}

// The holder's exchange fails with the wallet gone, and the holder gives the wallet up to the
// takeover that asked, which then finds nothing to open.
TEST_F(AcquisitionTest, UnpluggingAWalletWhileATakeoverWaitsEndsTheHolderAndFailsTheTakeover) {
    auto holder = stall();
    auto takeover = start(devices_->acquire_device(path));
    ASSERT_TRUE(asked_holder(1));
    fake_hidapi::unplug(path);
    ASSERT_TRUE(await(devices_->refresh()));
    EXPECT_TRUE(devices_->snapshot().wallets.empty());
    EXPECT_TRUE(ends(holder.connection.outbound));
    EXPECT_TRUE(std::holds_alternative<AcquireFailed>(wait(std::move(takeover))));
    EXPECT_EQ(ended(holder.connection), LoopEnd::Unplugged) << "the takeover did not get the wallet";
    EXPECT_EQ(fake_hidapi::open_count(path), 1);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
}

std::size_t thread_count() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST_F(AcquisitionTest, ThousandTakeoversLeaveNoThreadOrHandleBehind) {
    const std::size_t baseline = thread_count();
    std::array<std::optional<Connection>, 2> connections;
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
