/*
 * Checks header parsing: byte order, the minimum length, and how a failed result behaves when its
 * value is demanded.
 */
#include "u2f_hid/header.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using u2f_hid::ErrorKind;
using u2f_hid::parse_header;
using u2f_hid::U2fHeader;

TEST(ParseHeader, ReadsBigEndianFieldsAndIgnoresTheRest) {
    // The length bytes 0x1B 0x6B give 27 * 256 + 107 = 7019; 0xAA and 0xBB lie past the header.
    const std::vector<std::uint8_t> bytes{0xFF, 0x00, 0xFE, 0x01, 0x83, 0x1B, 0x6B, 0xAA, 0xBB};
    auto h = parse_header(bytes);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (U2fHeader{.cid = 0xFF00FE01, .cmd = 0x83, .len = 7019}));
}

TEST(ParseHeader, FailsBelowSevenBytes) {
    // 6 is the longest input that must still fail.
    for (std::size_t n : {0, 1, 6}) {
        const std::vector<std::uint8_t> bytes(n, 0x11);
        auto h = parse_header(bytes);
        ASSERT_FALSE(h.has_value()) << n;
        EXPECT_EQ(h.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(h.error().message, "Buffer to short to contain header (7 bytes)");
    }
}

// `value()` on a failed result goes through `throw_exception_from_error`, so the fixed text must
// come out of `what()`.
TEST(ParseHeader, ValueThrowsWithTheErrorText) {
    const std::vector<std::uint8_t> bytes(3);
    auto h = parse_header(bytes);
    try {
        (void)h.value();
        FAIL() << "value() returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Buffer to short to contain header (7 bytes)");
    }
}

}  // namespace
