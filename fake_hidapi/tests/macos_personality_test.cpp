// The fake playing hidapi 0.15's macOS backend, where it differs from hidraw: what the library
// keeps for a reader, what it enumerates, how opens exclude each other, where a read's error goes.
#include <chrono>
#include <future>

#include "hid_test_support.hpp"

// Debian's hidapi.h (0.13, no hidapi_darwin.h) declares none of these; the fake has them.
extern "C" {
const wchar_t* hid_read_error(hid_device* dev);
void hid_darwin_set_open_exclusive(int open_exclusive);
int hid_darwin_is_device_open_exclusive(hid_device* dev);
}

namespace fake_hidapi::testing {
namespace {

using namespace std::chrono_literals;

// Compared with library_error(), which returns a std::wstring, so the match is on the whole text
// and not on the pointer.
constexpr const wchar_t* exclusive_access =
    L"hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002C5) (iokit/common) exclusive access and "
    L"device already open";

// Starts each test with one device plugged at path under the macOS personality, with the bus
// otherwise freshly reset.
class Macos : public FakeBus {
protected:
    void SetUp() override {
        // The reset has to come first: it also puts the personality back to the process's own, so
        // run after set_personality it would undo the switch. The device is plugged last, onto a
        // bus that is already macOS and initialised.
        FakeBus::SetUp();
        set_personality(Personality::macos);
        ASSERT_EQ(hid_init(), 0);
        plug({.path = path});
    }

    // The reports waiting, taken without waiting.
    std::vector<Bytes> drain(hid_device* dev) {
        std::vector<Bytes> reports;
        for (Bytes buffer(64);;) {
            // A timeout of 0 polls. Both 0 (nothing waiting) and -1 (a failed read) end the loop,
            // so a caller sees a read error only as fewer reports than it expected.
            const int n = hid_read_timeout(dev, buffer.data(), buffer.size(), 0);
            if (n <= 0) return reports;
            reports.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }

    const std::string path = "DevSrvsID:4294969325";
};

// The inherited SetUp has already chosen macOS and plugged the device, so the test body sets its
// own personality before it opens a handle.
class UnreadReports : public Macos, public ::testing::WithParamInterface<Personality> {};

TEST_P(UnreadReports, AreKeptUpToTheBackendsLimit) {
    set_personality(GetParam());
    Handle dev = open(path);
    // Each report holds its own index, so the values that survive show which reports were dropped
    // and whether order was kept.
    for (std::uint8_t k = 0; k < 40; ++k) push_report(path, {k});
    const std::vector<Bytes> kept = drain(dev.get());
    // macOS keeps the newest 32; the fake's hidraw keeps them all.
    const std::uint8_t first = GetParam() == Personality::macos ? 8 : 0;
    // With 40 pushed and 32 kept on macOS, the oldest 8 are gone and the rest run from 8 to 39; on
    // hidraw the expected count is 40 - 0.
    ASSERT_EQ(kept.size(), 40u - first);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], Bytes{static_cast<std::uint8_t>(first + i)});
}

INSTANTIATE_TEST_SUITE_P(Backends, UnreadReports, ::testing::Values(Personality::hidraw, Personality::macos),
                         [](const auto& info) { return info.param == Personality::macos ? "Macos" : "Hidraw"; });

TEST_F(Macos, AnswersBeyondTheLimitWaitForTheReaderAndWhatComesUnaskedGoesAfterThem) {
    set_responder(path, echo_responder());
    Handle dev = open(path);
    // No answer is read until all 100 writes are done, so the queue grows well past the 32 that
    // unasked reports are held to. Packets are a full 64 bytes because the echo is compared with
    // the whole packet, padding included.
    for (std::uint8_t k = 0; k < 100; ++k) ASSERT_EQ(write_packet(dev.get(), Bytes(64, k)), 65);
    push_report(path, {0xFF});
    const std::vector<Bytes> read = drain(dev.get());
    // 100 answers and the one pushed report; 0xFF lies outside 0 to 99, so it can't be mistaken
    // for an echo.
    ASSERT_EQ(read.size(), 101u);
    for (std::uint8_t k = 0; k < 100; ++k) EXPECT_EQ(read[k], Bytes(64, k));
    EXPECT_EQ(read.back(), Bytes{0xFF});
}

TEST_F(Macos, ADeviceWithoutProductStringHasAnEmptyOne) {
    // Plugs the fixture's path a second time, now without a product string, so the first entry
    // listed is this device.
    plug({.path = path, .product = std::nullopt});
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->product_string, nullptr);
    EXPECT_STREQ(list->product_string, L"");
    hid_free_enumeration(list);
    Handle dev = open(path);
    // Filled beforehand so that an empty result proves the call wrote a terminator and did not
    // just leave the buffer alone.
    wchar_t text[16] = L"unchanged";
    EXPECT_EQ(hid_get_product_string(dev.get(), text, 16), 0);
    EXPECT_STREQ(text, L"");
}

TEST_F(Macos, AnOpenDeviceIsNotOpenedAgainUnlessNeitherOpenIsExclusive) {
    {
        // The handle lives to the end of this block; its close there is what lets the shared open
        // below succeed.
        Handle first = open(path);
        ASSERT_TRUE(first);
        EXPECT_EQ(hid_darwin_is_device_open_exclusive(first.get()), 1);
        EXPECT_FALSE(open(path));
        EXPECT_EQ(library_error(), exclusive_access);
        // Asking for a shared open does not get past an exclusive one.
        hid_darwin_set_open_exclusive(0);
        EXPECT_FALSE(open(path));
        EXPECT_EQ(open_handles(path), 1);
        EXPECT_EQ(failed_opens(path), 2);
        EXPECT_EQ(double_open_violations(), 2);  // tried: a fault of the code under test all the same
    }
    {
        Handle shared = open(path);
        // The mode belongs to the handle and is taken from the setting in force when it was
        // opened.
        EXPECT_EQ(hid_darwin_is_device_open_exclusive(shared.get()), 0);
        // This second handle is a temporary, closed at the end of the statement, so only the
        // shared one is still open when the exclusive open is tried.
        EXPECT_TRUE(open(path));
        hid_darwin_set_open_exclusive(1);
        EXPECT_FALSE(open(path));  // seizing a device that is open
    }
    // Two refusals while the first handle was held, and one against the shared handle.
    EXPECT_EQ(failed_opens(path), 3);
    // A reset goes back to the mode hid_init chose; hid_init chooses only once.
    hid_darwin_set_open_exclusive(0);
    reset();
    EXPECT_TRUE(open_exclusive());
    hid_darwin_set_open_exclusive(0);
    ASSERT_EQ(hid_init(), 0);
    EXPECT_FALSE(open_exclusive());
    hid_darwin_set_open_exclusive(1);
}

TEST_F(Macos, OpenFailuresSayWhatTheBackendSays) {
    EXPECT_FALSE(open("DevSrvsID:1"));
    EXPECT_EQ(library_error(), L"hid_open_path: device mach entry not found with the given path");
    fail_open(path, true);
    EXPECT_FALSE(open(path));
    EXPECT_EQ(library_error(),
              L"hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002E2) (iokit/common) not permitted");
    // Only the refused open counts here; the one for the unknown path is not charged to this
    // device.
    EXPECT_EQ(failed_opens(path), 1);
}

TEST_F(Macos, AReadsErrorIsForHidReadErrorAlone) {
    Handle dev = open(path);
    auto read = std::async(std::launch::async, [&] { return read_packet(dev.get()); });
    // The read must already be blocked when the device goes. A read that starts after the unplug
    // fails with the "device disconnected" text checked further down, not with the waiting error.
    ASSERT_TRUE(wait_for_blocked_read(path, 5s));
    unplug(path);
    // Waits for the reading thread to finish, so the error texts are looked at only after its read
    // has set them.
    EXPECT_TRUE(read.get().empty());
    EXPECT_STREQ(hid_read_error(dev.get()), L"hid_read_timeout: error waiting for more data");
    EXPECT_STREQ(hid_error(dev.get()), L"Success");
    Bytes buffer(64);
    EXPECT_EQ(hid_read_timeout(dev.get(), buffer.data(), buffer.size(), 0), -1);
    EXPECT_STREQ(hid_read_error(dev.get()), L"hid_read_timeout: device disconnected");
    // A write's failure does go to hid_error, which the two failed reads left at "Success".
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);
    EXPECT_STREQ(hid_error(dev.get()), L"Device is disconnected");
}

TEST_F(FakeBus, HidrawHasAReadsErrorInBothPlaces) {
    plug({.path = "p"});
    Handle dev = open("p");
    fail_reads("p");
    EXPECT_TRUE(read_packet(dev.get()).empty());
    EXPECT_STREQ(hid_error(dev.get()), L"Input/output error");
    EXPECT_STREQ(hid_read_error(dev.get()), L"Input/output error");
    // With the fault lifted, the next good read also clears the error the failed one left.
    fail_reads("p", false);
    push_report("p", {1});
    EXPECT_EQ(read_packet(dev.get()), Bytes{1});
    EXPECT_STREQ(hid_read_error(dev.get()), L"Success");
}

TEST_F(Macos, ReportsThatCameBeforeAnUnplugAreStillRead) {
    Handle dev = open(path);
    push_report(path, {1});
    push_report(path, {2});
    // Unplugging does not empty the queue: the two reports come out in order and only the third
    // read fails.
    unplug(path);
    EXPECT_EQ(read_packet(dev.get()), Bytes{1});
    EXPECT_STREQ(hid_read_error(dev.get()), L"Success");
    EXPECT_EQ(read_packet(dev.get()), Bytes{2});
    EXPECT_TRUE(read_packet(dev.get()).empty());
    EXPECT_STREQ(hid_read_error(dev.get()), L"hid_read_timeout: device disconnected");

    // Plugged again, it is a new device, which a new handle opens exclusively as before.
    plug({.path = path});
    // Pushed before the new handle exists, yet kept for it. The old handle stays disconnected and
    // can't take it, and although still open it does not block the exclusive open.
    push_report(path, {3});
    EXPECT_TRUE(read_packet(dev.get()).empty());
    Handle again = open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_packet(again.get()), Bytes{3});
}

TEST_F(Macos, AResetGoesBackToTheProcesssPersonality) {
    // Drops the macOS personality and the device that SetUp plugged, so the entry listed is the
    // one plugged next.
    reset();
    plug({.path = "p", .product = std::nullopt});
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->product_string, nullptr);  // hidraw's
    hid_free_enumeration(list);
}

}  // namespace
}  // namespace fake_hidapi::testing
