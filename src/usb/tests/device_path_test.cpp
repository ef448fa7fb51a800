// Device paths as the registry's keys: the UTF-8 check of the HID library's paths and of a
// page's decoded segment.
#include <string>

#include <gtest/gtest.h>

#include "usb/device_path.hpp"

namespace korvel::usb {
namespace {

TEST(DevicePath, Utf8ErrorNamesTheBadSequence) {
    EXPECT_FALSE(utf8_error("plain \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(utf8_error(""));
    struct Case {
        std::string_view bytes, error;
    } cases[] = {
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // a surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"ab\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
    };
    for (auto c : cases)
        EXPECT_EQ(utf8_error(c.bytes), std::string(c.error)) << ::testing::PrintToString(std::string(c.bytes));
}

}  // namespace
}  // namespace korvel::usb
