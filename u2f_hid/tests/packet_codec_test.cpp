/*
 * Exercises the packet codec in both directions, mostly through tables of cases placed at the
 * points where the packet count or the outcome changes. Encoded output is compared with packets
 * built by an independent helper, then decoded back; refusals, prefixes, stale packets and
 * sequence faults are fed to the decoder as altered or handmade packets. Some tests also check the
 * log records and that decoding prints nothing. The log level and the sinks are shared by the
 * whole process, so tests that read records first raise the level and empty their store.
 */
#include "u2f_hid/packet_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "logging/record_sink.hpp"

namespace {

using u2f_hid::Decoded;
using u2f_hid::ErrorKind;
using u2f_hid::Incomplete;
using u2f_hid::PacketCodec;
using u2f_hid::Payload;
using u2f_hid::Stale;

// Bit 7 of this command is set, so a first packet on this channel whose command byte has bit 7
// clear is Stale to this codec.
constexpr PacketCodec codec{0xFF00FF00, 0x83};
constexpr std::uint8_t kUnwritten = 0xAA;

// Payload bytes that differ from their neighbours and from the padding and marker bytes.
Payload counting(std::size_t n) {
    // `Payload` does not zero its bytes, so the loop has to write each one before the vector is
    // read.
    Payload v(n);
    // Values run from 1 to 251 and then start again, so none equals the zero padding. The period
    // differs from the 57, 59 and 64 byte steps of the codec, so data taken from a neighbouring
    // packet does not match.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251 + 1);
    return v;
}

// The packets of a message built byte by byte from the packet layout, as an oracle.
std::vector<std::uint8_t> expected_packets(std::uint32_t cid, std::uint8_t cmd, const Payload& payload) {
    // Rounds up the bytes left after the first packet: 116 gives 117 / 59 = 1 continuation packet,
    // 117 gives 118 / 59 = 2.
    const std::size_t conts = payload.size() <= 57 ? 0 : (payload.size() - 57 + 58) / 59;
    // Starting from zeros leaves the padding of the last packet already in place.
    std::vector<std::uint8_t> out(64 * (1 + conts), 0);
    auto put_cid = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
    };
    put_cid(0);
    out[4] = cmd;
    out[5] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[6] = static_cast<std::uint8_t>(payload.size());
    for (std::size_t k = 0; k < conts; ++k) {
        put_cid(64 * (k + 1));
        out[64 * (k + 1) + 4] = static_cast<std::uint8_t>(k);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Maps a payload index to its place on the wire: 56 goes to 63, the end of the first
        // packet; 57 to 64 + 5 = 69; 116 to 128 + 5 = 133, the start of the third packet's data.
        const std::size_t at = i < 57 ? 7 + i : 64 * (1 + (i - 57) / 59) + 5 + (i - 57) % 59;
        out[at] = payload[i];
    }
    return out;
}

// Gives `nullopt` for Incomplete and Stale, so a comparison with the expected payload fails as an
// ordinary mismatch instead of throwing from `std::get`. The payload is copied, so `d` may be a
// temporary.
std::optional<Payload> payload_of(const Decoded& d) {
    if (auto* p = std::get_if<Payload>(&d)) return *p;
    return std::nullopt;
}

struct SizeCase {
    std::size_t payload;
    std::size_t encoded;
};

class PacketEncodeSize : public testing::TestWithParam<SizeCase> {};

TEST_P(PacketEncodeSize, FillsWholePacketsWithZeroPaddingAndRoundTrips) {
    const auto [len, encoded] = GetParam();
    EXPECT_EQ(u2f_hid::encoded_size(len), encoded);
    // The command without its high bit: the codec must neither set nor require it.
    const PacketCodec plain{0x01020304, 0x03};
    const Payload payload = counting(len);
    // One packet more than 8320 bytes, so even the largest case, 8256, leaves marker bytes behind
    // it that show any write past the end.
    std::vector<std::uint8_t> out(8320 + 64, kUnwritten);

    auto n = plain.encode(payload, out);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    ASSERT_EQ(*n, encoded);
    // Cut to exactly the encoded size, so the decoder has to manage without any spare bytes.
    const std::vector<std::uint8_t> packets(out.begin(), out.begin() + encoded);
    EXPECT_EQ(packets, expected_packets(0x01020304, 0x03, payload));
    EXPECT_TRUE(std::all_of(out.begin() + encoded, out.end(), [](auto b) { return b == kUnwritten; }))
        << "wrote past the encoded size";

    testing::internal::CaptureStdout();
    auto decoded = plain.decode(packets);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(payload_of(*decoded), payload);
}

// Pairs such as 57/58, 116/117 and 7019/7020 sit on either side of a step to one more packet. In
// the decoder, 57 + 63 leaves 63 bytes and skips the wide copy, 57 + 64 makes one wide copy and
// leaves 5 bytes, and 57 + 118 makes one and leaves a full 59.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PacketEncodeSize,
    testing::Values(SizeCase{0, 64}, SizeCase{1, 64}, SizeCase{57, 64}, SizeCase{58, 128}, SizeCase{116, 128},
                    SizeCase{117, 192},
                    // 63, 64 and 118 bytes after the first packet: around the decoder's wide copies
                    SizeCase{57 + 63, 192}, SizeCase{57 + 64, 192}, SizeCase{57 + 118, 192},
                    SizeCase{57 + 59 * 5, 64 * 6}, SizeCase{1000, 1088}, SizeCase{7019, 7616}, SizeCase{7020, 7680},
                    SizeCase{7609, 8256}),
    [](const auto& info) { return "payload_" + std::to_string(info.param.payload); });

// 1 + 65536 / 59 = 1111 packets. Adding 1 in 16 bits would wrap to 0 and yield a single packet.
TEST(PacketEncode, LengthFieldCountsInFullWidth) { EXPECT_EQ(u2f_hid::encoded_size(65535), 1111u * 64); }

TEST(PacketEncode, LargestMessageRunsSequenceNumbersUpTo127) {
    const Payload payload = counting(7609);
    std::vector<std::uint8_t> out(8320);
    ASSERT_EQ(codec.encode(payload, out).value(), 8256u);
    // Byte 4 of each continuation packet is its sequence number; 8256 bytes are 129 packets, the
    // first of which has none.
    for (std::size_t k = 0; k < 128; ++k) EXPECT_EQ(out[64 * (k + 1) + 4], k);
}

// 1 + 7020 / 59 = 119 packets fill the buffer to its last byte; the refusal cases below cover 7020
// bytes, which need 120.
TEST(PacketEncode, MessageBufferHoldsExactly7019Bytes) {
    std::vector<std::uint8_t> out(u2f_hid::kMessageBufferSize);
    EXPECT_EQ(codec.encode(counting(7019), out).value(), 7616u);
}

struct RefusalCase {
    std::size_t payload;
    std::size_t buffer;
    std::string_view error;
};

class PacketEncodeRefusal : public testing::TestWithParam<RefusalCase> {};

// Depends on `encode` making both of its checks before the first store: a single header byte
// written early would replace a marker.
TEST_P(PacketEncodeRefusal, FailsWithInvalidInputAndWritesNothing) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> out(c.buffer, kUnwritten);
    auto n = codec.encode(counting(c.payload), out);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(n.error().message, c.error);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == kUnwritten; }));
}

// The buffer check comes first, so the frame limit shows only where the buffer is large enough.
// 7610 bytes need 130 packets, exactly 8320 bytes, and fail on 129 continuation packets; 65535
// appears with both a small and a sufficient buffer and gets a different error each time.
INSTANTIATE_TEST_SUITE_P(Limits, PacketEncodeRefusal,
                         testing::Values(RefusalCase{7020, 7616, "Message won't fit in buffer"},
                                         RefusalCase{65535, 7616, "Message won't fit in buffer"},
                                         RefusalCase{0, 63, "Message won't fit in buffer"},
                                         RefusalCase{7610, 8320, "More frames than allowed"},
                                         RefusalCase{65535, 1111 * 64, "More frames than allowed"},
                                         // beyond the 16-bit length field
                                         RefusalCase{70000, 80000, "More frames than allowed"}),
                         [](const auto& info) {
                             // The buffer size is part of the name because 65535 occurs twice and
                             // test names must be unique.
                             return "payload_" + std::to_string(info.param.payload) + "_buffer_" +
                                    std::to_string(info.param.buffer);
                         });

// The packets of a `len`-byte message of `codec`, `counting` payload.
std::vector<std::uint8_t> packets_of(std::size_t len) {
    std::vector<std::uint8_t> out(u2f_hid::encoded_size(len));
    // `EXPECT_TRUE` rather than `ASSERT_TRUE`, since the latter returns without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(codec.encode(counting(len), out).has_value());
    return out;
}

// Header of a first packet announcing `len` bytes, padded to one packet.
std::vector<std::uint8_t> first_packet(std::uint32_t cid, std::uint8_t cmd, std::uint16_t len) {
    // Filled with a non-zero byte, so what follows the header cannot pass for padding. `len` is
    // only announced: a value above 57 describes a message whose other packets are absent.
    std::vector<std::uint8_t> p(64, 0x55);
    const std::uint8_t h[] = {static_cast<std::uint8_t>(cid >> 24),
                              static_cast<std::uint8_t>(cid >> 16),
                              static_cast<std::uint8_t>(cid >> 8),
                              static_cast<std::uint8_t>(cid),
                              cmd,
                              static_cast<std::uint8_t>(len >> 8),
                              static_cast<std::uint8_t>(len)};
    std::copy(std::begin(h), std::end(h), p.begin());
    return p;
}

// `encoded_size` is the total the whole message needs, not the number of bytes still to come.
struct IncompleteCase {
    const char* name;
    std::vector<std::uint8_t> received;
    std::size_t encoded_size;
};

class PacketDecodeIncomplete : public testing::TestWithParam<IncompleteCase> {};

// The codec's records, captured for the whole test program.
logging::RecordSink& codec_records() {
    // The static registers the sink once, on first use. Records pile up across cases, so a test
    // has to clear it before the call it examines.
    static std::shared_ptr<logging::RecordSink> sink = logging::RecordSink::added_for("u2f_hid");
    return *sink;
}

TEST_P(PacketDecodeIncomplete, ReportsTheEncodedSizeAsADebugRecordNotOnStdout) {
    const auto& c = GetParam();
    logging::set_level(spdlog::level::trace);
    codec_records().clear();
    testing::internal::CaptureStdout();
    auto decoded = codec.decode(c.received);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Put back before the assertions, because a failing `ASSERT_TRUE` leaves the test at once and
    // later tests would run at trace level.
    logging::set_level(spdlog::level::info);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, Decoded{Incomplete{c.encoded_size}});
    EXPECT_EQ(printed, "");
    using logging::Record;
    // `ElementsAre` fixes both order and number, so an extra record fails the test as surely as a
    // missing one.
    EXPECT_THAT(codec_records().records(),
                testing::ElementsAre(Record{spdlog::level::debug, "decode: " + std::to_string(c.received.size())},
                                     Record{spdlog::level::debug, std::to_string(c.encoded_size)},
                                     Record{spdlog::level::debug, "need more bytes"}));
}

// Works on its own copy. `n` should not exceed the size, as `resize` would then append zeros
// instead of cutting.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
}

// A length of 100 needs 1 + 101 / 59 = 2 packets. The 65535 case is reported as 1111 packets
// although `encode` refuses that length. `header_only` shows that 7 bytes are enough to learn the
// size, and `last_packet_missing` holds 128 of 129 packets.
INSTANTIATE_TEST_SUITE_P(Prefixes, PacketDecodeIncomplete,
                         testing::Values(IncompleteCase{"first_of_two", first_packet(0xFF00FF00, 0x83, 100), 128},
                                         IncompleteCase{"longest_length", first_packet(0xFF00FF00, 0x83, 65535), 71104},
                                         IncompleteCase{"one_byte_short", cut(packets_of(7019), 7615), 7616},
                                         IncompleteCase{"header_only", cut(packets_of(0), 7), 64},
                                         IncompleteCase{"last_packet_missing", cut(packets_of(7609), 8192), 8256}),
                         [](const auto& info) { return std::string(info.param.name); });

// `decode` remembers nothing between calls, so the second call is given the first packet again
// together with the new one.
TEST(PacketDecode, CompletesOnceTheSecondPacketArrives) {
    const auto all = packets_of(100);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(std::holds_alternative<Incomplete>(codec.decode(std::span(all).first(64)).value()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(payload_of(codec.decode(all).value()), counting(100));
}

// `kind` defaults to bad data from the other side; the cases with too short a header override it.
struct ForeignCase {
    const char* name;
    std::vector<std::uint8_t> received;
    std::string_view error;
    ErrorKind kind = ErrorKind::invalid_data;
};

class PacketDecodeRefusal : public testing::TestWithParam<ForeignCase> {};

// Channel and command are checked before the size, so one packet announcing 1000 bytes, 17 packets
// in all, is refused at once instead of being reported as Incomplete.
TEST_P(PacketDecodeRefusal, FailsWithoutPrintingEvenWhenIncomplete) {
    const auto& c = GetParam();
    testing::internal::CaptureStdout();
    auto decoded = codec.decode(c.received);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, c.error);
    EXPECT_EQ(decoded.error().kind, c.kind);
}

// The foreign commands here have bit 7 set; with it clear and the right channel the result would
// be Stale, not an error. `cid_checked_first` has both fields wrong and must name the channel.
INSTANTIATE_TEST_SUITE_P(
    Foreign, PacketDecodeRefusal,
    testing::Values(ForeignCase{"wrong_cid_complete", first_packet(0xFF00FF01, 0x83, 10), "Wrong CID"},
                    ForeignCase{"wrong_cid_incomplete", first_packet(0x00FF00FF, 0x83, 1000), "Wrong CID"},
                    ForeignCase{"wrong_cmd_complete", first_packet(0xFF00FF00, 0x93, 10), "Wrong CMD"},
                    // a keep-alive of the standard transport is just another command here
                    ForeignCase{"keepalive_incomplete", first_packet(0xFF00FF00, 0xBB, 1000), "Wrong CMD"},
                    ForeignCase{"cid_checked_first", first_packet(0x12345678, 0xBB, 10), "Wrong CID"},
                    ForeignCase{"six_bytes", cut(packets_of(0), 6), "Buffer to short to contain header (7 bytes)",
                                ErrorKind::invalid_input},
                    ForeignCase{"empty", {}, "Buffer to short to contain header (7 bytes)", ErrorKind::invalid_input}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketDecode, TakesContinuationPacketsByPositionWhateverTheirChannel) {
    auto packets = packets_of(300);  // 6 packets
    // Starts at 1 because the first packet's channel is checked and has to stay right.
    for (std::size_t k = 1; k < packets.size() / 64; ++k)
        std::fill_n(packets.begin() + 64 * k, 4, static_cast<std::uint8_t>(0x10 + k));  // foreign channel
    EXPECT_EQ(payload_of(codec.decode(packets).value()), counting(300));
}

struct SequenceCase {
    const char* name;
    std::size_t packet;  // 1 for the first continuation packet
    std::uint8_t seq;
};

class PacketDecodeSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(PacketDecodeSequence, FailsOnAContinuationPacketOutOfSequence) {
    auto packets = packets_of(300);  // continuation packets 0 to 4
    // Packet `p` should carry `p - 1`, since the first packet has no sequence number.
    packets[64 * GetParam().packet + 4] = GetParam().seq;
    auto decoded = codec.decode(packets);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "Continuation packet out of sequence");
    EXPECT_EQ(decoded.error().kind, ErrorKind::invalid_data);
}

// After the first packet 243 bytes remain, so packets 1 to 4 pass through the decoder's wide-copy
// loop and packet 5, with the last 7 bytes, through its tail loop. `last_wrong` thus tests a
// different check from the other cases.
INSTANTIATE_TEST_SUITE_P(Faults, PacketDecodeSequence,
                         testing::Values(SequenceCase{"first_starts_at_one", 1, 1}, SequenceCase{"repeat", 2, 0},
                                         SequenceCase{"gap", 3, 3}, SequenceCase{"last_wrong", 5, 0x7F},
                                         // the init bit does not make a sequence number right
                                         SequenceCase{"init_bit_set", 2, 0x81}),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte 58 is the only data in the second packet; the decoder stops there and never compares the
// third packet's sequence byte.
TEST(PacketDecode, SequenceOfPacketsBeyondTheLengthIsNotLookedAt) {
    auto packets = packets_of(58);
    packets.insert(packets.end(), 64, 0xEE);  // a third packet with sequence byte 0xEE
    EXPECT_EQ(payload_of(codec.decode(packets).value()), counting(58));
}

// `codec_cmd` is the command the decoder expects, which can differ from the one in `received`.
struct FirstPacketCase {
    const char* name;
    std::uint8_t codec_cmd;
    std::vector<std::uint8_t> received;
    std::optional<Decoded> decoded;  // none: fails with `error`
    std::string_view error = "";
};

class PacketDecodeFirst : public testing::TestWithParam<FirstPacketCase> {};

TEST_P(PacketDecodeFirst, TellsAContinuationPacketFromAStartAndAForeignCommand) {
    const auto& c = GetParam();
    auto decoded = PacketCodec{0xFF00FF00, c.codec_cmd}.decode(c.received);
    if (c.decoded) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, *c.decoded);
    } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.error);
    }
}

// The order of the decoder's checks decides these: channel first, then equality with the expected
// command, and only then bit 7. So 0x03 starts a message for a codec expecting 0x03, while 0x04 is
// Stale and 0x84 an error.
INSTANTIATE_TEST_SUITE_P(
    Commands, PacketDecodeFirst,
    testing::Values(
        FirstPacketCase{"sequence_0", 0x83, first_packet(0xFF00FF00, 0x00, 10), Decoded{Stale{0}}},
        FirstPacketCase{"sequence_127", 0x83, first_packet(0xFF00FF00, 0x7F, 10), Decoded{Stale{0x7F}}},
        // the page's command without bit 7, echoed: a start, never a continuation
        FirstPacketCase{"own_command_without_bit_7", 0x03, first_packet(0xFF00FF00, 0x03, 100),
                        Decoded{Incomplete{128}}},
        FirstPacketCase{"other_command_without_bit_7", 0x03, first_packet(0xFF00FF00, 0x04, 10), Decoded{Stale{4}}},
        FirstPacketCase{"other_command_with_bit_7", 0x03, first_packet(0xFF00FF00, 0x84, 10), std::nullopt,
                        "Wrong CMD"},
        FirstPacketCase{"error_command", 0x83, first_packet(0xFF00FF00, 0xBF, 1), std::nullopt, "Wrong CMD"},
        // another channel's continuation packet is foreign, not stale
        FirstPacketCase{"other_channel_sequence_0", 0x83, first_packet(0xFF00FF01, 0x00, 10), std::nullopt,
                        "Wrong CID"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketDecode, IgnoresBytesAfterTheAnnouncedLength) {
    auto packets = packets_of(58);
    // The second packet's data starts at 69 and holds one payload byte, so 70 is the first padding
    // byte.
    packets[64 + 5 + 1] = 0xEE;  // padding of the last packet
    // Three bytes over a whole packet: the surplus need not be a multiple of 64.
    packets.insert(packets.end(), 64 + 3, 0xEE);
    EXPECT_EQ(payload_of(codec.decode(packets).value()), counting(58));
}

TEST(PacketCodec, LogsEachStepAtDebugUnderItsTarget) {
    // Sinks cannot be removed again, so the sink and its stream live as long as the process.
    static std::ostringstream records;
    // A static initialiser runs once per process, so repeating the test does not add a second sink
    // and double the records.
    [[maybe_unused]] static const bool installed = [] {
        logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_st>(records));
        return true;
    }();
    // Drops text left by earlier tests or by a previous run of this one.
    records.str("");
    logging::set_level(spdlog::level::trace);

    std::vector<std::uint8_t> out(128);
    ASSERT_TRUE(codec.encode(counting(58), out).has_value());
    testing::internal::CaptureStdout();
    // Half of the message takes the Incomplete path, which logs three records; the full decode
    // below logs one.
    ASSERT_TRUE(codec.decode(std::span(out).first(64)).has_value());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(codec.decode(out).has_value());

    std::vector<std::string> lines;  // each record without its time stamp
    std::istringstream in(records.str());
    // Keeps what follows the first space. For a line without one, `npos + 1` wraps to 0 and the
    // whole line stays.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_THAT(lines, testing::ElementsAre("DEBUG u2f_hid] Will encode 58 in 128", "DEBUG u2f_hid] decode: 64",
                                            "DEBUG u2f_hid] 128", "DEBUG u2f_hid] need more bytes",
                                            "DEBUG u2f_hid] decode: 128"));
    logging::set_level(spdlog::level::info);
}

}  // namespace
