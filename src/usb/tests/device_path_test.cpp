// Device paths on their way to a page and back: percent-encoding in the device list,
// lenient decoding of the socket URL's segment, and the UTF-8 check of the result.
#include <string>

#include <gtest/gtest.h>

#include "usb/device_path.hpp"

namespace korvel::usb {
namespace {

TEST(DevicePath, PercentEncodesEveryByteButLettersAndDigits) {
    EXPECT_EQ(percent_encode("Dev/1:x"), "Dev%2F1%3Ax");
    EXPECT_EQ(percent_encode("a b\xc3\xa9-_.~"), "a%20b%C3%A9%2D%5F%2E%7E");
    EXPECT_EQ(percent_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(DevicePath, DecodesPairsAndKeepsStrayPercents) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"Dev%2F1%3Ax", "Dev/1:x"},
        {"abc%zz", "abc%zz"},
        {"trail%4", "trail%4"},
        {"%", "%"},
        {"%41%61", "Aa"},
        {"%e2%82%AC", "\xe2\x82\xac"},
        {"%%41", "%A"},
        {"plain", "plain"},
        {"%00", std::string_view("\0", 1)},
        {"%4g%41", "%4gA"},
    };
    for (auto c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(DevicePath, EveryByteComesBackFromTheListedForm) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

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
