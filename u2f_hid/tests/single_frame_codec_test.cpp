/*
 * Checks a codec that puts a whole message into one buffer: a 7-byte header of four CID bytes, one
 * command byte and a big-endian 16-bit length, followed by the payload. Two parameterised suites
 * drive encode and decode separately, each row giving either an expected error or a success. A
 * last test feeds encoded output back into decode, and all of them share one constant codec.
 */
#include "u2f_hid/single_frame_codec.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using u2f_hid::ErrorKind;
using u2f_hid::SingleFrameCodec;

constexpr SingleFrameCodec codec{0x01020304, 0x83};

// Bytes run 1, 2, 3 and wrap from 255 to 0, so element i holds (i + 1) mod 256 and a shifted copy
// of the payload would not compare equal.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

struct EncodeCase {
    std::size_t payload;
    std::size_t buffer;
    std::optional<std::string_view> error;  // none: encodes to 7 + payload bytes
};

class SingleFrameEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(SingleFrameEncode, WritesHeaderAndPayloadOrRefuses) {
    const auto& c = GetParam();
    const auto payload = counting(c.payload);
    // The 0xAA fill marks untouched bytes: with payload 1 and buffer 64, encode writes 8 bytes and
    // the check at the end expects the other 56 unchanged.
    std::vector<std::uint8_t> out(c.buffer, 0xAA);
    auto n = codec.encode(payload, out);
    if (c.error) {
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(n.error().message, *c.error);
        return;
    }
    ASSERT_TRUE(n.has_value()) << n.error().message;
    ASSERT_EQ(*n, 7 + c.payload);
    const std::vector<std::uint8_t> header(out.begin(), out.begin() + 7);
    // Length is split high byte first: 7609 is 0x1DB9, so the header ends in 0x1D, 0xB9.
    EXPECT_EQ(header,
              (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x83, static_cast<std::uint8_t>(c.payload >> 8),
                                         static_cast<std::uint8_t>(c.payload)}));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 7));
    EXPECT_TRUE(std::all_of(out.begin() + *n, out.end(), [](auto b) { return b == 0xAA; }));
}

// Sizes sit on both sides of each limit: 7609 + 7 fills 7616 exactly while 7610 is one byte too
// many, and 65535 is the largest length two bytes can hold.
INSTANTIATE_TEST_SUITE_P(Sizes, SingleFrameEncode,
                         testing::Values(EncodeCase{0, 7, {}}, EncodeCase{1, 64, {}}, EncodeCase{7609, 7616, {}},
                                         EncodeCase{65535, 65542, {}}, EncodeCase{0, 6, "Message won't fit in buffer"},
                                         EncodeCase{7610, 7616, "Message won't fit in buffer"},
                                         // the 16-bit length field cannot announce it, however large the buffer
                                         EncodeCase{65536, 70000, "Message won't fit in buffer"}),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so two rows must not share both sizes.
                             return "payload_" + std::to_string(info.param.payload) + "_buffer_" +
                                    std::to_string(info.param.buffer);
                         });

// A frame announcing 5 payload bytes, cut or extended to `size` bytes.
std::vector<std::uint8_t> frame_of_size(std::size_t size) {
    std::vector<std::uint8_t> f{0x01, 0x02, 0x03, 0x04, 0x83, 0x00, 0x05, 10, 11, 12, 13, 14, 99};
    // Size 13 keeps the trailing 99, which decode must leave out of its result; size 11 drops the
    // 14, leaving four of the five announced bytes.
    f.resize(size);
    return f;
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string_view> error;  // none: decodes to 10..14
    ErrorKind kind = ErrorKind::invalid_data;
};

class SingleFrameDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(SingleFrameDecode, TakesExactlyTheAnnouncedPayload) {
    const auto& c = GetParam();
    auto payload = codec.decode(c.bytes);
    if (c.error) {
        ASSERT_FALSE(payload.has_value());
        EXPECT_EQ(payload.error().message, *c.error);
        EXPECT_EQ(payload.error().kind, c.kind);
        return;
    }
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    EXPECT_EQ(*payload, (std::vector<std::uint8_t>{10, 11, 12, 13, 14}));
}

// The last row has both a foreign CID and a missing payload, and expecting "Wrong CID" fixes the
// order: the CID is checked before the length.
INSTANTIATE_TEST_SUITE_P(
    Frames, SingleFrameDecode,
    testing::Values(
        DecodeCase{"exact", frame_of_size(12), {}}, DecodeCase{"one_long", frame_of_size(13), {}},
        DecodeCase{"one_short", frame_of_size(11), "Invalid length"},
        DecodeCase{"header_only", frame_of_size(7), "Invalid length"},
        DecodeCase{"six_bytes", frame_of_size(6), "Buffer to short to contain header (7 bytes)",
                   ErrorKind::invalid_input},
        DecodeCase{"wrong_cid", {0x01, 0x02, 0x03, 0x05, 0x83, 0x00, 0x05, 10, 11, 12, 13, 14}, "Wrong CID"},
        // the whole byte counts: the same command without its high bit is another command
        DecodeCase{"wrong_cmd", {0x01, 0x02, 0x03, 0x04, 0x03, 0x00, 0x05, 10, 11, 12, 13, 14}, "Wrong CMD"},
        DecodeCase{"wrong_cid_and_short", {0x09, 0x02, 0x03, 0x04, 0x83, 0x00, 0x05}, "Wrong CID"}),
    [](const auto& info) { return std::string(info.param.name); });

// Seven bytes is the smallest buffer that holds a frame, and a zero length must decode to an empty
// payload, not an error.
TEST(SingleFrame, EmptyPayloadRoundTrips) {
    std::vector<std::uint8_t> out(7);
    ASSERT_EQ(codec.encode({}, out).value(), 7u);
    auto payload = codec.decode(out);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(payload->empty());
}

}  // namespace
