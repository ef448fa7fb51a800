// What hidapi's backends do differently, played by the fake's personalities: the text a failed
// read is logged with, a product string that is empty, and the open mode. Built twice: for the
// hidapi this machine has (0.13, hidraw) in hid_transport_tests, and as for 0.15's macOS backend
// in hid_transport_macos_tests.
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/hidapi_backend.hpp"
#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

using namespace std::chrono_literals;
using fake_hidapi::Personality;
using spdlog::level::err;

// How the device fails a read, and the text that read's failure is logged with.
struct ReadFailure {
    const char* name;
    Personality personality;
    bool while_waiting;  // a blocked read fails; otherwise one that does not wait (a discard)
    void (*fail)();
    const char* text;
};

class FailedRead : public DeviceTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(FailedRead, IsLoggedWithTheLibrarysText) {
    const ReadFailure& c = GetParam();
    fake_hidapi::set_personality(c.personality);
    auto device = open();
    if (c.while_waiting) {
        std::optional<Result<std::size_t>> pending;
        std::vector<std::uint8_t> buffer(64);
        start_read(device, buffer, pending);
        std::thread runner([&] { run(); });
        ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
        c.fail();
        runner.join();
        EXPECT_EQ(pending, Result<std::size_t>(inner_channel_dead));
    } else {
        c.fail();
        EXPECT_EQ(device.discard_waiting(1), Result<std::size_t>(Error{Error::Kind::other, "hidapi failed"}));
    }
    EXPECT_TRUE(device.broken());
    EXPECT_EQ(logged(err, std::string("hidapi failed: ") + c.text), 1u);
}

void unplug() { fake_hidapi::unplug(path); }
void fail_reads() { fake_hidapi::fail_reads(path); }

// The macOS rows need the build that reads hid_read_error: hid_error(dev) would say "Success".
std::vector<ReadFailure> read_failures() {
    std::vector<ReadFailure> cases{
        // A read waits in slices (hid_read_timeout), whose poll sees the unplug first.
        {"HidrawUnplugged", Personality::hidraw, true, unplug,
         "hid_read_timeout: unexpected poll error (device disconnected)"},
        {"HidrawFault", Personality::hidraw, true, fail_reads, "Input/output error"},
        {"HidrawGoneBeforeADiscard", Personality::hidraw, false, unplug,
         "hid_read_timeout: unexpected poll error (device disconnected)"},
    };
#if defined(KORVEL_HIDAPI_READ_ERROR)
    cases.push_back(
        {"MacosUnplugged", Personality::macos, true, unplug, "hid_read_timeout: error waiting for more data"});
    cases.push_back(
        {"MacosFault", Personality::macos, true, fail_reads, "hid_read_timeout: error waiting for more data"});
    cases.push_back(
        {"MacosGoneBeforeADiscard", Personality::macos, false, unplug, "hid_read_timeout: device disconnected"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Backends, FailedRead, ::testing::ValuesIn(read_failures()),
                         [](const auto& info) { return std::string(info.param.name); });

class ProductString : public DeviceTest, public ::testing::WithParamInterface<Personality> {};

TEST_P(ProductString, ThatIsEmptyCountsAsNone) {
    fake_hidapi::set_personality(GetParam());
    fake_hidapi::plug({.path = "none", .product = std::nullopt});  // macOS enumerates it as ""
    fake_hidapi::plug({.path = "empty", .product = L""});
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    std::map<std::string, std::optional<std::string>> products;
    for (const auto& d : context->devices()) products[d.path] = d.product;
    EXPECT_EQ(products, (std::map<std::string, std::optional<std::string>>{
                            {path, "Korvel02"}, {"none", std::nullopt}, {"empty", std::nullopt}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ProductString, ::testing::Values(Personality::hidraw, Personality::macos),
                         [](const auto& info) { return info.param == Personality::macos ? "Macos" : "Hidraw"; });

// hidraw gives no serial number where the kernel has none; macOS's backend an empty one. An
// empty one stays empty on both: unlike a product string, it tells a wallet apart from none.
class SerialNumber : public DeviceTest, public ::testing::WithParamInterface<Personality> {};

TEST_P(SerialNumber, IsKeptAsTheLibraryGivesIt) {
    fake_hidapi::set_personality(GetParam());
    fake_hidapi::plug({.path = "none", .serial_number = std::nullopt});
    fake_hidapi::plug({.path = "empty", .serial_number = L""});
    fake_hidapi::plug({.path = "given", .serial_number = L"KV0001", .release_number = 0x0210});
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    std::map<std::string, std::optional<std::string>> serials;
    std::map<std::string, std::uint16_t> releases;
    for (const auto& d : context->devices()) {
        serials[d.path] = d.serial_number;
        releases[d.path] = d.release_number;
    }
    const std::optional<std::string> none =
        GetParam() == Personality::macos ? std::optional<std::string>("") : std::nullopt;
    EXPECT_EQ(serials, (std::map<std::string, std::optional<std::string>>{
                           {path, none}, {"none", none}, {"empty", ""}, {"given", "KV0001"}}));
    EXPECT_EQ(releases.at("given"), 0x0210);
}

INSTANTIATE_TEST_SUITE_P(Backends, SerialNumber, ::testing::Values(Personality::hidraw, Personality::macos),
                         [](const auto& info) { return info.param == Personality::macos ? "Macos" : "Hidraw"; });

#if defined(KORVEL_HIDAPI_DARWIN)
TEST_F(DeviceTest, OpensAreExclusiveWhateverTheLibraryWasSetToBefore) {
    fake_hidapi::set_personality(Personality::macos);
    ASSERT_TRUE(HidContext::create());  // hid_init has run: it no longer sets the mode
    hid_darwin_set_open_exclusive(0);
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    EXPECT_TRUE(fake_hidapi::open_exclusive());
    {
        auto first = context->open(path);
        ASSERT_TRUE(first);
        auto second = context->open(path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message,
                  "hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002C5) (iokit/common) exclusive "
                  "access and device already open");
    }
    EXPECT_TRUE(context->open(path));  // once closed, it opens again
}
#endif

}  // namespace
}  // namespace hid_transport::testing
