// Device paths on their way to a page and back: percent-encoding in the device list and the
// event stream, lenient decoding of the socket URL's segment.
#include <string>

#include <gtest/gtest.h>

#include "web/percent_encoding.hpp"

namespace korvel::web {
namespace {

TEST(PercentEncoding, PercentEncodesEveryByteButLettersAndDigits) {
    EXPECT_EQ(percent_encode("Dev/1:x"), "Dev%2F1%3Ax");
    EXPECT_EQ(percent_encode("a b\xc3\xa9-_.~"), "a%20b%C3%A9%2D%5F%2E%7E");
    EXPECT_EQ(percent_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(PercentEncoding, DecodesPairsAndKeepsStrayPercents) {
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

TEST(PercentEncoding, EveryByteComesBackFromTheListedForm) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace korvel::web
