// The HID library context: what an enumeration reports, what an open fails with, and the
// one conversion of hidapi's wide texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../src/utf8.hpp"
#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

// Checks to_utf8 directly against a table of wide strings, then through HidContext, whose create()
// enumerates the devices plugged into a fake hidapi. One bad character has a different outcome per
// field: it drops a product string but is only replaced in a serial number. Devices are plugged
// before create(), because the tests read the list that call filled.
struct Utf8Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
    bool replaced;
};

class WideToUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(WideToUtf8, EncodesScalarValuesAndReplacesTheRest) {
    const auto& c = GetParam();
    // c_str() ends at the first null, so a case with an embedded null would be converted only up
    // to it.
    const Utf8 out = to_utf8(c.wide.c_str());
    EXPECT_EQ(out.text, c.utf8);
    EXPECT_EQ(out.replaced, c.replaced);
}

// Takes numbers because a literal cannot name a surrogate. Each value must fit one wchar_t: with
// 16 bits, 0x1F600 would be cut to 0xF600.
std::wstring units(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (auto v : values) text.push_back(static_cast<wchar_t>(v));
    return text;
}

// The values sit on the edges of each encoded length: 0x7FF is the last of two bytes, 0x800 the
// first of three. A genuine U+FFFD passes with `replaced` false, so the flag cannot be worked out
// from the output text.
INSTANTIATE_TEST_SUITE_P(
    Characters, WideToUtf8,
    ::testing::Values(Utf8Case{"ascii", L"Korvel02", "Korvel02", false},
                      Utf8Case{"two_bytes", units({0xE9, 0x7FF}), "\xC3\xA9\xDF\xBF", false},
                      Utf8Case{"three_bytes", units({0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF}),
                               "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF", false},
                      Utf8Case{"four_bytes", units({0x1F600, 0x10FFFF}), "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", false},
                      Utf8Case{"lone_high_surrogate", units({'a', 0xD800, 'b'}),
                               "a\xEF\xBF\xBD"
                               "b",
                               true},
                      Utf8Case{"lone_low_surrogate", units({0xDFFF}), "\xEF\xBF\xBD", true},
                      // a pair has no meaning in UTF-32: each half is replaced
                      Utf8Case{"surrogate_pair", units({0xD83D, 0xDE00}), "\xEF\xBF\xBD\xEF\xBF\xBD", true},
                      Utf8Case{"beyond_unicode", units({0x110000, 0x7FFFFFFF}), "\xEF\xBF\xBD\xEF\xBF\xBD", true},
                      Utf8Case{"empty", L"", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// library_error hands hid_error's result to to_utf8 without a null check, so it relies on this.
TEST(WideToUtf8, NullIsEmpty) {
    const Utf8 out = to_utf8(nullptr);
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(out.replaced);
}

class HidContextTest : public DeviceTest {};

TEST_F(HidContextTest, ProductWithACharacterThatIsNoScalarValueCountsAsNone) {
    fake_hidapi::plug({.path = "good", .product = L"Korvel02 \U0001F600"});
    fake_hidapi::plug({.path = "surrogate", .product = units({'K', 0xD800})});
    fake_hidapi::plug({.path = "none", .product = std::nullopt});
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    std::map<std::string, std::optional<std::string>> products;
    for (const auto& d : context->devices()) products[d.path] = d.product;
    EXPECT_EQ(products.at("good"), "Korvel02 \xF0\x9F\x98\x80");
    // at() throws for a device that was not listed; operator[] would insert an empty optional and
    // pass.
    EXPECT_EQ(products.at("surrogate"), std::nullopt);
    EXPECT_EQ(products.at("none"), std::nullopt);
}

TEST_F(HidContextTest, SerialNumberWithACharacterThatIsNoScalarValueIsMended) {
    fake_hidapi::plug({.path = "surrogate", .serial_number = units({'K', 0xD800, 'V'})});
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    std::map<std::string, std::optional<std::string>> serials;
    for (const auto& d : context->devices()) serials[d.path] = d.serial_number;
    EXPECT_EQ(serials.at("surrogate"),
              "K\xEF\xBF\xBD"
              "V");
}

TEST_F(HidContextTest, FailedOpenCarriesHidapisTextAndOpensNothing) {
    fake_hidapi::fail_open(path, true);
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    auto device = context->open(path);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message,
              std::string("Failed to open a device with path '") + path + "': Permission denied");
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);

    // The same context can open the path once the fault is lifted.
    fake_hidapi::fail_open(path, false);
    EXPECT_TRUE(context->open(path));
}

}  // namespace
}  // namespace hid_transport::testing
