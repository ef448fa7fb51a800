// The registry against the fake hidapi: which devices it accepts, what its directory says of
// each, and what it logs as they come and go.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "fake_hidapi/control.hpp"
#include "logging/logging.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::usb {
namespace {

namespace asio = boost::asio;

// Drives the device registry against a scripted bus and checks both the directory it keeps and the
// text it logs. A test plugs or unplugs fake devices, then `list` runs one refresh to its end on
// the test's own thread and returns the snapshot that follows. The bus is reset and the log text
// emptied before each test, while the log sink is shared by them all. Two tests replace `run` with
// an io_context of their own, because they need a refresh caught halfway.
class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        fake_hidapi::reset();
        // Added once per process: a second sink on the same stream would write each line twice and
        // upset the counts.
        static auto sink = [] {
            auto s = std::make_shared<spdlog::sinks::ostream_sink_mt>(records_);
            logging::add_sink(s);
            return s;
        }();
        (void)sink;
        records_.str("");
    }

    // Blocks until the task has ended, since a spawned coroutine keeps `context_` in work. An
    // exception from the task comes out of `get()`.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(context_, std::move(task), asio::use_future);
        // An io_context that has run out of work stays stopped, so without this the second `run`
        // of a test would return at once.
        context_.restart();
        context_.run();
        return future.get();
    }

    // Throws because gtest's fatal assertions cannot be used in a function that returns a value.
    static UsbDevices make_registry() {
        auto devices = UsbDevices::create();
        if (!devices) throw std::runtime_error(devices.error().message);
        return *devices;
    }

    // A failed refresh marks the test failed but does not end it; the entries returned are then
    // those from before.
    std::vector<Wallet> list(UsbDevices& devices) {
        EXPECT_TRUE(run(devices.refresh()));
        return devices.snapshot().wallets;
    }

    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    asio::io_context context_;
    // Static because the sink keeps a reference to it beyond the life of any one fixture.
    static inline std::ostringstream records_;
};

TEST_F(RegistryTest, AcceptsOnlyWalletsOnInterfaceZeroOrMinusOne) {
    fake_hidapi::plug({.path = "if0"});
    fake_hidapi::plug({.path = "ifm1", .interface_number = -1});
    fake_hidapi::plug({.path = "if1", .interface_number = 1});
    // This device and the next each differ from a wallet in one id only, so a match on either id
    // alone would let one of them in.
    fake_hidapi::plug({.path = "other-vendor", .vendor_id = 0x1234});
    fake_hidapi::plug({.path = "other-product", .product_id = 0x0001});
    auto devices = make_registry();
    auto records = list(devices);
    std::set<std::string> paths;
    for (auto& r : records) paths.insert(r.path);
    EXPECT_EQ(paths, (std::set<std::string>{"if0", "ifm1"}));
}

TEST_F(RegistryTest, SkipsDevicesWithoutProductOrUtf8PathAndLogsWhy) {
    fake_hidapi::plug({.path = "Dev/1:x", .product = L"Korvel02 \u00e9"});
    fake_hidapi::plug({.path = "no-product", .product = std::nullopt});
    // Has a product, so only its path can be the reason for the warning.
    fake_hidapi::plug({.path = "bad\xff", .product = L"x"});
    auto devices = make_registry();
    auto records = list(devices);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "Dev/1:x");
    EXPECT_EQ(records[0].product, "Korvel02 \xc3\xa9");
    EXPECT_EQ(count(records_.str(), "WARN  korvel_bridge::usb] ignored: no product"), 1);
    EXPECT_EQ(count(records_.str(), "WARN  korvel_bridge::usb] ignored: invalid utf-8"), 1);
}

TEST_F(RegistryTest, LogsEachArrivalOnceAndForgetsDevicesThatLeave) {
    fake_hidapi::plug({.path = "w1"});
    auto devices = make_registry();
    list(devices);
    list(devices);
    EXPECT_EQ(count(records_.str(), "Found Korvel02 at w1!"), 1);

    fake_hidapi::unplug("w1");
    EXPECT_TRUE(list(devices).empty());

    // Losing the product string for one refresh drops the entry; it is found again later.
    fake_hidapi::plug({.path = "w1", .product = std::nullopt});
    EXPECT_TRUE(list(devices).empty());
    // The device without a product goes first, so that the refresh sees only the complete one at
    // this path.
    fake_hidapi::unplug("w1");
    fake_hidapi::plug({.path = "w1"});
    EXPECT_EQ(list(devices).size(), 1u);
    // The log was not emptied in between: one line is from the first arrival, one from the return.
    EXPECT_EQ(count(records_.str(), "Found Korvel02 at w1!"), 2);
}

TEST_F(RegistryTest, EachScanIsLoggedAtDebugWithWhatChanged) {
    logging::set_level(spdlog::level::debug);
    fake_hidapi::plug({.path = "w1"});
    fake_hidapi::plug({.path = "keyboard", .vendor_id = 0x1234});
    auto devices = make_registry();
    list(devices);
    fake_hidapi::unplug("w1");
    list(devices);
    const std::string log = records_.str();
    // The first number counts the whole bus, keyboard included; the second only the wallets.
    const auto first = log.find("DEBUG korvel_bridge::usb] scan: 2 HID devices, 1 Korvel02\n");
    const auto gone = log.find("DEBUG korvel_bridge::usb] Korvel02 at w1 is gone\n");
    const auto second = log.find("DEBUG korvel_bridge::usb] scan: 1 HID devices, 0 Korvel02\n");
    // `npos` is the largest value of its type, so a missing line would pass as the right-hand side
    // of the comparisons below.
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(gone, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(log.find("Found Korvel02 at w1!"), first);
    EXPECT_LT(first, gone);
    EXPECT_LT(gone, second);
}

TEST_F(RegistryTest, SamePathTwiceInOneEnumerationIsOneEntry) {
    fake_hidapi::plug({.path = "twice"});
    // Both interface numbers are acceptable ones, so it is the shared path that makes these one
    // entry, not the filter.
    fake_hidapi::plug({.path = "twice", .interface_number = -1});
    auto devices = make_registry();
    EXPECT_EQ(list(devices).size(), 1u);
}

TEST_F(RegistryTest, FailedEnumerationKeepsEntriesAndReportsTheError) {
    fake_hidapi::plug({.path = "w1"});
    auto devices = make_registry();
    list(devices);
    fake_hidapi::fail_enumeration(true);
    // The bus is now really empty, so an error treated as an empty enumeration would show up as a
    // lost entry.
    fake_hidapi::unplug("w1");
    auto result = run(devices.refresh());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(devices.snapshot().wallets.size(), 1u);
}

// Which wallet each is: what the library says of it, as the scan that found it saw it.
TEST_F(RegistryTest, EachWalletCarriesItsIdentityAndStartsFree) {
    fake_hidapi::plug({.path = "a", .serial_number = L"KV0001", .release_number = 0x0210});
    // An empty serial number must stay distinct from an absent one, as with "c".
    fake_hidapi::plug({.path = "b", .serial_number = L""});
    fake_hidapi::plug({.path = "c"});
    auto devices = make_registry();
    const auto wallets = list(devices);
    ASSERT_EQ(wallets.size(), 3u);
    EXPECT_EQ(wallets[0], (Wallet{.path = "a",
                                  .product = "Korvel02",
                                  .vendor_id = 0x03EB,
                                  .product_id = 0x2403,
                                  .serial_number = "KV0001",
                                  .release_number = 0x0210}));
    EXPECT_EQ(wallets[1].serial_number, "");
    EXPECT_EQ(wallets[2].serial_number, std::nullopt);
    EXPECT_EQ(wallets[2].session, std::nullopt);
    EXPECT_EQ(wallets[2].open_error, std::nullopt);
}

// A path that another wallet has taken between two scans (the system reuses its nodes' names)
// is a new entry, found anew; the same wallet at the same path stays the entry it was.
TEST_F(RegistryTest, AnotherSerialNumberAtAPathIsAnotherWallet) {
    fake_hidapi::plug({.path = "w1", .serial_number = L"KV0001"});
    auto devices = make_registry();
    list(devices);
    const auto first = devices.snapshot().version;
    fake_hidapi::plug({.path = "w1", .serial_number = L"KV0001", .release_number = 0x0999});
    EXPECT_EQ(list(devices)[0].release_number, 0x0100) << "never updated";
    // An unchanged version shows that the refresh did not count the new release number as a
    // change.
    EXPECT_EQ(devices.snapshot().version, first);

    // No refresh runs between the unplugging and the plugging, so the registry never sees the path
    // vacant and has only the serial number to tell the wallets apart.
    fake_hidapi::unplug("w1");
    fake_hidapi::plug({.path = "w1", .serial_number = L"KV0002"});
    const auto wallets = list(devices);
    ASSERT_EQ(wallets.size(), 1u);
    EXPECT_EQ(wallets[0].serial_number, "KV0002");
    EXPECT_EQ(count(records_.str(), "Found Korvel02 at w1!"), 2);
    EXPECT_GT(devices.snapshot().version, first);
}

// The accept loop and the presence detector share one thread: a slow enumeration must not
// hold it.
TEST_F(RegistryTest, ASlowEnumerationLeavesTheThreadOfTheRefreshFree) {
    using namespace std::chrono_literals;
    fake_hidapi::plug({.path = "w1"});
    auto devices = make_registry();
    list(devices);
    fake_hidapi::delay_enumeration(1h);
    asio::io_context one_thread;
    auto refreshed = asio::co_spawn(one_thread, devices.refresh(), asio::use_future);
    // Spawned second on the same single thread, so it can answer only if the refresh has given the
    // thread up.
    auto listed = asio::co_spawn(
        one_thread, [&]() -> asio::awaitable<std::size_t> { co_return devices.snapshot().wallets.size(); },
        asio::use_future);
    std::thread runner([&] { one_thread.run(); });
    const bool answered = listed.wait_for(10s) == std::future_status::ready;
    // Taken before the delay is lifted; afterwards it would no longer show that the listing was
    // answered during the enumeration.
    const bool still_enumerating = refreshed.wait_for(0s) == std::future_status::timeout;
    fake_hidapi::delay_enumeration(0ms);
    // Joined before the fatal assertion, which returns from the test: destroying a thread that is
    // still joinable terminates the process.
    runner.join();
    ASSERT_TRUE(answered) << "the enumeration held the thread";
    EXPECT_TRUE(still_enumerating);
    EXPECT_EQ(listed.get(), 1u);
    EXPECT_TRUE(refreshed.get());
}

// Refreshes run on several threads (the presence detector's, and a failed loop's look at the
// bus) and may resume in another order than they enumerated: the directory is what the later
// enumeration found, never an older one put back.
TEST_F(RegistryTest, ARefreshThatResumesLateDoesNotUndoALaterOne) {
    using namespace std::chrono_literals;
    fake_hidapi::plug({.path = "w1"});
    auto devices = make_registry();
    list(devices);
    const int enumerated = fake_hidapi::enumeration_count();
    asio::io_context late;  // resumes the older refresh only once the newer one has finished
    auto older = asio::co_spawn(late, devices.refresh(), asio::use_future);
    // Runs one handler only, which starts the refresh. Whatever resumes it later is queued on
    // `late` and stays there until `late.run()`.
    late.run_one();
    // The fake reads the bus whole under the lock that its counter is read under.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         fake_hidapi::enumeration_count() == enumerated;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the older refresh did not enumerate";
        std::this_thread::sleep_for(1ms);
    }
    // Only after the older refresh has read the bus with w1 on it; unplugged sooner, both
    // enumerations would agree and the test would prove nothing.
    fake_hidapi::unplug("w1");
    EXPECT_TRUE(list(devices).empty());
    late.restart();
    late.run();
    EXPECT_TRUE(older.get());
    EXPECT_TRUE(devices.snapshot().wallets.empty()) << "the older enumeration's wallet came back";
    // The one line is from the first listing: the late refresh must not announce the wallet again
    // either.
    EXPECT_EQ(count(records_.str(), "Found Korvel02 at w1!"), 1);
}

TEST_F(RegistryTest, EmptyBusIsNotAnError) {
    auto devices = UsbDevices::create();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(list(*devices).empty());
}

TEST_F(RegistryTest, CreationFailsWhenTheLibraryDoes) {
    fake_hidapi::fail_init(true);
    EXPECT_FALSE(UsbDevices::create());
    // Initialisation works again, so the second failure comes from the enumeration alone: `create`
    // needs that to succeed as well.
    fake_hidapi::fail_init(false);
    fake_hidapi::fail_enumeration(true);
    EXPECT_FALSE(UsbDevices::create());
}

}  // namespace
}  // namespace korvel::usb
