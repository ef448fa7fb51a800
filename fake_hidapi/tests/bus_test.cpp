// The fake bus as the code under test sees it through hidapi, and as a test scripts it.
#include <chrono>
#include <cwchar>
#include <future>
#include <latch>
#include <thread>

#include "hid_test_support.hpp"

namespace fake_hidapi::testing {
namespace {

using namespace std::chrono_literals;

// Copies the paths before the list is freed. A null list, from no match or a failure alike, gives
// an empty vector.
std::vector<std::string> enumerated_paths(unsigned short vendor_id, unsigned short product_id) {
    std::vector<std::string> paths;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (hid_device_info* info = list; info; info = info->next) paths.emplace_back(info->path);
    hid_free_enumeration(list);
    return paths;
}

// Three devices that differ in one id each: b has another product and c another vendor. The ids
// left out take the defaults, 0x03EB and 0x2403.
class Enumeration : public FakeBus {
protected:
    void SetUp() override {
        FakeBus::SetUp();
        plug({.path = "a/wallet"});
        plug({.path = "b/other-product", .product_id = 0x2404, .product = std::nullopt});
        plug({.path = "c/other-vendor", .vendor_id = 0x1234, .interface_number = 1});
    }
};

TEST_F(Enumeration, FiltersByVendorAndProductWhereNotZero) {
    struct Case {
        unsigned short vendor_id, product_id;
        std::vector<std::string> paths;
    };
    // Zero matches any id, and an id that is not zero must be equal. The last row sets both, and
    // only a/wallet meets both.
    const Case cases[] = {
        {0, 0, {"a/wallet", "b/other-product", "c/other-vendor"}},
        {0x03EB, 0, {"a/wallet", "b/other-product"}},
        {0, 0x2403, {"a/wallet", "c/other-vendor"}},
        {0x03EB, 0x2403, {"a/wallet"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enumerated_paths(c.vendor_id, c.product_id), c.paths) << c.vendor_id << ":" << c.product_id;
    }
    // One for each case above; plugging the devices counts as none.
    EXPECT_EQ(enumeration_count(), 4);
}

// The skip is counted in enumerations, not in time: two scans miss the device and the third finds
// it.
TEST_F(Enumeration, ASkippedDeviceIsLeftOutOfTheNextEnumerationsOnlyAndStaysOpen) {
    auto handle = open("a/wallet");
    ASSERT_TRUE(handle);
    skip_enumerations("a/wallet", 2);
    EXPECT_EQ(enumerated_paths(0x03EB, 0x2403), std::vector<std::string>{});
    // The second skipped scan has no filter, so it shows that the other devices are still listed.
    EXPECT_EQ(enumerated_paths(0, 0), (std::vector<std::string>{"b/other-product", "c/other-vendor"}));
    EXPECT_EQ(enumerated_paths(0x03EB, 0x2403), std::vector<std::string>{"a/wallet"});
    // Leaving a device out of a scan must not close its handle or count as a second open.
    EXPECT_EQ(open_handles("a/wallet"), 1);
    EXPECT_EQ(double_open_violations(), 0);
}

TEST_F(Enumeration, RecordsCarryTheDeviceSpec) {
    hid_device_info* list = hid_enumerate(0, 0);
    // The records come in the order a, b, c, and the checks below walk the list by that order.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vendor_id, 0x03EB);
    EXPECT_EQ(list->product_id, 0x2403);
    EXPECT_EQ(list->interface_number, 0);
    EXPECT_STREQ(list->product_string, L"Korvel02");
    // A device plugged without a product has a null string, not an empty one, so callers must
    // check before they read it.
    EXPECT_EQ(list->next->product_string, nullptr);
    EXPECT_EQ(list->next->next->interface_number, 1);
    hid_free_enumeration(list);
}

// Both cases return null, so only the library error tells an empty result from a failed scan.
TEST_F(Enumeration, NoMatchAndFailureReturnNullWithATellingError) {
    EXPECT_TRUE(enumerated_paths(0x1111, 0).empty());
    EXPECT_EQ(library_error(), L"No HID devices with requested VID/PID found in the system.");

    fail_enumeration(true);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(library_error(), L"Couldn't create udev context");
    fail_enumeration(false);
    EXPECT_EQ(enumerated_paths(0, 0).size(), 3u);
    // A successful scan also clears the error text that the failed one left.
    EXPECT_EQ(library_error(), L"Success");
}

TEST_F(FakeBus, SlowEnumerationHoldsUpNoOtherCallAndEndsWhenTheDelayIsLifted) {
    plug({.path = "w"});
    // Far longer than the test waits anywhere, so the scan can end only when the delay is lifted.
    delay_enumeration(std::chrono::hours(1));
    auto scan = std::async(std::launch::async, [] { return enumerated_paths(0, 0); });
    // The count rises when a scan starts, not when it ends, so polling it shows that the scan is
    // under way. The deadline keeps a scan that never starts from looping forever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (enumeration_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(enumeration_count(), 1);

    auto other_call = std::async(std::launch::async, [] {
        auto handle = open("w");
        // 65 is the 64-byte packet and its report id.
        return handle && write_packet(handle.get(), Bytes(64, 1)) == 65;
    });
    ASSERT_EQ(other_call.wait_for(10s), std::future_status::ready) << "held up by the enumeration";
    EXPECT_TRUE(other_call.get());
    // A wait of zero only looks. The scan must still be running here, or the open and write above
    // would not have overlapped it.
    EXPECT_EQ(scan.wait_for(0s), std::future_status::timeout);

    // The new delay must reach the scan that is already waiting, not just later ones.
    delay_enumeration(0ms);
    ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(scan.get(), std::vector<std::string>{"w"});
}

// The text differs from the one for a filter that matches nothing. A bus whose only device was
// unplugged counts as empty too.
TEST_F(FakeBus, EmptyBusEnumeratesNothingLikeRealHidapi) {
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(library_error(), L"No HID devices found in the system.");
    plug({.path = "gone"});
    unplug("gone");
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(library_error(), L"No HID devices found in the system.");
}

TEST_F(FakeBus, InitFailsOnlyWhenTold) {
    EXPECT_EQ(hid_init(), 0);
    fail_init(true);
    EXPECT_EQ(hid_init(), -1);
    EXPECT_EQ(library_error(), L"Couldn't initialise the HID library");
}

TEST_F(FakeBus, OpenFailsForMissingUnpluggedAndFailingDevices) {
    EXPECT_FALSE(open("nowhere"));
    EXPECT_EQ(library_error(), L"Failed to open a device with path 'nowhere': No such file or directory");
    // Set before the device is plugged: the failure belongs to the path and holds until it is
    // turned off.
    fail_open("w", true);
    plug({.path = "w"});
    EXPECT_FALSE(open("w"));
    EXPECT_EQ(library_error(), L"Failed to open a device with path 'w': Permission denied");
    fail_open("w", false);
    EXPECT_TRUE(open("w"));
    unplug("w");
    EXPECT_FALSE(open("w"));
    // Of the three tries on this path only the middle one succeeded, and only successful opens
    // count.
    EXPECT_EQ(open_count("w"), 1);
}

// Changing a path that was never plugged throws, while asking about it gives zero or an empty
// list.
TEST_F(FakeBus, ScriptingAnUnknownPathIsTheTestsMistake) {
    EXPECT_THROW(push_report("never", {1}), std::out_of_range);
    EXPECT_THROW(set_responder("never", echo_responder()), std::out_of_range);
    EXPECT_EQ(open_count("never"), 0);
    EXPECT_TRUE(written("never").empty());
}

// One plugged device with one open handle, for the tests of reads and writes.
class OpenDevice : public FakeBus {
protected:
    void SetUp() override {
        FakeBus::SetUp();
        plug({.path = path});
        dev = open(path);
        ASSERT_TRUE(dev);
    }

    // Starts a blocking read on another thread and waits until it blocks.
    std::future<std::pair<int, Bytes>> blocked_read(std::size_t length = 64) {
        auto result = std::async(std::launch::async, [this, length] {
            // The filler shows which bytes the read left alone.
            Bytes buffer(length, 0xEE);
            const int n = hid_read(dev.get(), buffer.data(), buffer.size());
            return std::pair{n, buffer};
        });
        // Returning only once the read blocks ensures that the caller's next step meets a waiting
        // read. This is EXPECT because a gtest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(wait_for_blocked_read(path, 5s));
        return result;
    }

    const std::string path = "virtual/wallet:1";
    Handle dev;
};

TEST_F(OpenDevice, BlockedReadIsReleasedByAReportFromAnotherThread) {
    auto read = blocked_read();
    push_report(path, {1, 2, 3});
    const auto [n, buffer] = read.get();
    ASSERT_EQ(n, 3);  // a short report gives what it has
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{1, 2, 3}));
    // The filler is intact right after the three bytes, so the read neither pads nor clears the
    // rest.
    EXPECT_EQ(buffer[3], 0xEE);
    EXPECT_EQ(read_count(path), 1);
}

// The 54 bytes that did not fit are dropped. The next read starts with the next report, not with
// the remainder.
TEST_F(OpenDevice, ReportsComeInOrderAndAreCutToTheBuffer) {
    push_report(path, Bytes(64, 7));
    push_report(path, {8});
    EXPECT_EQ(read_packet(dev.get(), 10), Bytes(10, 7));
    EXPECT_EQ(read_packet(dev.get()), Bytes{8});
}

// Each kind of call fails with its own text: the blocked read, the timed read and the write.
TEST_F(OpenDevice, UnplugFailsABlockedReadAndEveryLaterCall) {
    auto read = blocked_read();
    unplug(path);
    EXPECT_EQ(read.get().first, -1);
    EXPECT_STREQ(hid_error(dev.get()), L"Input/output error");  // as hidraw fails a blocking read
    Bytes buffer(64);
    EXPECT_EQ(hid_read_timeout(dev.get(), buffer.data(), buffer.size(), 0), -1);
    EXPECT_STREQ(hid_error(dev.get()), L"hid_read_timeout: unexpected poll error (device disconnected)");
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);
    EXPECT_STREQ(hid_error(dev.get()), L"No such device");

    // Plugged again, the device is a new one: the old handle stays dead.
    plug({.path = path});
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);
    Handle again = open(path);
    EXPECT_EQ(write_packet(again.get(), {1}), 65);
    // Only the write through the new handle is there; the two that failed on the old one left no
    // record.
    EXPECT_EQ(written(path).size(), 1u);
    EXPECT_EQ(double_open_violations(), 0);  // the old handle is to a device that is gone
}

// Unlike an unplug and a new plug, this keeps the device, so the handle opened before still writes
// while the product string is already gone.
TEST_F(OpenDevice, PluggingAPresentDeviceAgainChangesOnlyWhatItReports) {
    plug({.path = path, .product = std::nullopt});
    wchar_t text[16];
    EXPECT_EQ(hid_get_product_string(dev.get(), text, 16), -1);
    EXPECT_EQ(write_packet(dev.get(), {1}), 65);
}

// The fault releases a read that is already blocked and also fails the ones that follow, until it
// is turned off.
TEST_F(OpenDevice, FailReadsIsADeviceFault) {
    auto read = blocked_read();
    fail_reads(path);
    EXPECT_EQ(read.get().first, -1);
    EXPECT_STREQ(hid_error(dev.get()), L"Input/output error");
    Bytes buffer(64);
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), -1);

    // A device that recovers answers the same handle again.
    fail_reads(path, false);
    push_report(path, {4});
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), 1);
}

TEST_F(OpenDevice, FailNextWriteFailsOneWriteOnly) {
    fail_next_write(path);
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);
    EXPECT_STREQ(hid_error(dev.get()), L"Input/output error");
    EXPECT_EQ(write_packet(dev.get(), {2}), 65);
    EXPECT_STREQ(hid_error(dev.get()), L"Success");
    // The failed write is not recorded, so the only entry is the second one. Its byte 0 is the
    // report id and byte 1 the data.
    ASSERT_EQ(written(path).size(), 1u);
    EXPECT_EQ(written(path)[0][1], 2);
}

TEST_F(OpenDevice, EmptyReadReturnsZeroOnceThenReadsBlockAgain) {
    return_empty_read(path);
    Bytes buffer(64);
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), 0);
    // If the empty read were not used up by the first call, this one would not block and the check
    // in blocked_read would fail.
    auto read = blocked_read();
    push_report(path, {5});
    EXPECT_EQ(read.get().first, 1);
    // The empty read counts as a read, so this is 2 while reports_read is 1.
    EXPECT_EQ(read_count(path), 2);
    EXPECT_EQ(reports_read(path), 1);  // only the read that returned a report
    EXPECT_EQ(hid_read_timeout(dev.get(), buffer.data(), buffer.size(), 0), 0);
    EXPECT_EQ(reports_read(path), 1);
}

TEST_F(OpenDevice, NonBlockingAndTimedReadsReturnZeroWhenNothingCame) {
    Bytes buffer(64);
    EXPECT_EQ(hid_read_timeout(dev.get(), buffer.data(), buffer.size(), 10), 0);
    // From here on a plain hid_read returns 0 at once when nothing is queued, where it would
    // otherwise block.
    ASSERT_EQ(hid_set_nonblocking(dev.get(), 1), 0);
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), 0);
    push_report(path, {9});
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), 1);
}

TEST_F(OpenDevice, WritesAreRecordedWhole) {
    Bytes report(65);
    // Every byte differs from the others, so a lost or shifted one shows. The record includes byte
    // 0, the report id.
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hid_write(dev.get(), report.data(), report.size()), 65);
    // No waiting time is needed, since a write is recorded by the time hid_write returns. The next
    // check asks for a second write that never comes and runs into its timeout.
    EXPECT_TRUE(wait_for_writes(path, 1, 0ms));
    EXPECT_FALSE(wait_for_writes(path, 2, 10ms));
    EXPECT_EQ(written(path), std::vector<Bytes>{report});
}

// Thousands of reports, of every size up to one larger than any buffer the log keeps them in.
TEST_F(OpenDevice, WrittenReportsOfAnySizeComeBackWholeAndInOrder) {
    std::vector<Bytes> reports;
    for (std::size_t i = 0; i < 5000; ++i) {
        // 37 and 1500 share no factor, so every size from 0 to 1499 occurs, empty reports
        // included. The one of 3,000,000 bytes exceeds the 1,048,576 of a ReportLog block and gets
        // a block of its own size.
        const std::size_t size = i == 2500 ? 3'000'000 : (i * 37) % 1500;
        Bytes report(size);
        // The content depends on both the report and the position, so swapped neighbours or a
        // wrong offset would show.
        for (std::size_t k = 0; k < size; ++k) report[k] = static_cast<std::uint8_t>(i + k);
        ASSERT_EQ(hid_write(dev.get(), report.data(), report.size()), static_cast<int>(size));
        reports.push_back(std::move(report));
    }
    EXPECT_TRUE(wait_for_writes(path, reports.size(), 0ms));
    EXPECT_TRUE(written(path) == reports);
}

// Whenever the wait starts: before the reset, between reset and plugging, or after.
TEST_F(OpenDevice, AWaitFollowsItsPathThroughAResetAndAPlugging) {
    std::latch waiting(1);
    auto writes = std::async(std::launch::async, [&] {
        // Counted down before the wait begins, so the latch proves only that the thread runs. The
        // wait may start at any point of the steps below, and the result must be the same.
        waiting.count_down();
        return wait_for_writes(path, 1, 10s);
    });
    waiting.wait();
    reset();
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);  // the old record takes no write
    plug({.path = path});
    Handle again = open(path);
    // This is the first write that succeeds, so it is the one that ends the wait.
    ASSERT_EQ(write_packet(again.get(), {2}), 65);
    EXPECT_TRUE(writes.get());
    // Even a wait for zero writes fails here, so false does not always mean too few writes.
    EXPECT_FALSE(wait_for_writes("never", 0, 0ms));  // a path never plugged has no writes at all
}

TEST_F(OpenDevice, UnreadReportsGoWithTheLastHandle) {
    push_report(path, {1});
    // Closes the only handle, which is what drops the report. The device itself stays plugged and
    // can be opened again.
    dev.reset();
    dev = open(path);
    Bytes buffer(64);
    // Without this the read below would block, as the queue is empty.
    ASSERT_EQ(hid_set_nonblocking(dev.get(), 1), 0);
    EXPECT_EQ(hid_read(dev.get(), buffer.data(), buffer.size()), 0);
}

TEST_F(OpenDevice, StringsAndDeviceInfoDescribeTheDevice) {
    wchar_t text[16];
    ASSERT_EQ(hid_get_product_string(dev.get(), text, 16), 0);
    EXPECT_STREQ(text, L"Korvel02");
    // The size includes the terminator: 4 leaves room for three characters and the null.
    ASSERT_EQ(hid_get_product_string(dev.get(), text, 4), 0);
    EXPECT_STREQ(text, L"Kor");
    EXPECT_EQ(hid_get_indexed_string(dev.get(), 1, text, 16), -1);
    const hid_device_info* info = hid_get_device_info(dev.get());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->path, path.c_str());
    EXPECT_STREQ(hid_version_str(), "0.13.1");
    EXPECT_EQ(hid_version()->minor, 13);
}

TEST_F(FakeBus, CountsOpensHandlesCallsAndDoubleOpens) {
    plug({.path = "p"});
    plug({.path = "q"});
    // Calls are compared with this starting value, so the test does not depend on what ran before
    // it.
    const int calls = hid_call_count();
    {
        Handle first = open("p");
        Handle other = open("q");
        EXPECT_EQ(double_open_violations(), 0);
        // A violation is a second handle on the same path. The handle on q, open at the same time,
        // is none.
        Handle second = open("p");  // still succeeds, so the test can go on and fail
        EXPECT_TRUE(second);
        EXPECT_EQ(double_open_violations(), 1);
        EXPECT_EQ(open_handles("p"), 2);
        EXPECT_EQ(open_handles_total(), 3);
    }
    // The end of the scope closed all three handles, yet the number of opens stays.
    EXPECT_EQ(open_handles_total(), 0);
    EXPECT_EQ(open_count("p"), 2);
    Handle third = open("p");
    // Opening p again after it was closed is no violation, so the count stays at 1.
    EXPECT_EQ(double_open_violations(), 1);
    // The third handle on p is still open here, so its close is not among the seven.
    EXPECT_EQ(hid_call_count(), calls + 7);  // four opens, three closes
}

TEST_F(FakeBus, CountsCallsOnEveryHandleAlsoThoseAResetCutOff) {
    plug({.path = "p"});
    plug({.path = "q"});
    Handle p = open("p");
    Handle q = open("q");
    const int calls = hid_call_count();
    Bytes buffer(64);
    write_packet(p.get(), {1});
    write_packet(q.get(), {2});
    // Asking for the error text is a call too, and so is the write on a null handle below: two
    // writes, one hid_error, one read and the null write make five.
    hid_error(p.get());
    hid_read_timeout(q.get(), buffer.data(), buffer.size(), 0);
    hid_write(nullptr, buffer.data(), 1);
    EXPECT_EQ(hid_call_count(), calls + 5);
    reset();
    EXPECT_EQ(hid_call_count(), 0);
    // The handles outlive the reset. Their calls fail but are still counted, now from zero.
    EXPECT_EQ(write_packet(p.get(), {3}), -1);
    hid_error(q.get());
    EXPECT_EQ(hid_call_count(), 2);
}

TEST_F(FakeBus, ResetForgetsDevicesAndFailsTheirHandles) {
    plug({.path = "p"});
    Handle dev = open("p");
    reset();
    // Zero although dev still holds its handle: the reset forgets the device together with its
    // open handles.
    EXPECT_EQ(open_handles_total(), 0);
    EXPECT_EQ(write_packet(dev.get(), {1}), -1);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
}

}  // namespace
}  // namespace fake_hidapi::testing
