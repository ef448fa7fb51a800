// The scan of a page's frames for close codes that a peer may not send.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "web/close_code_guard.hpp"

namespace korvel::web {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// One final frame as a client sends it: masked with `key` unless told otherwise, its length in
// the shortest form unless `length_bytes` asks for a longer one.
Bytes client_frame(std::uint8_t opcode, const Bytes& payload, bool masked = true, std::size_t length_bytes = 0) {
    const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    Bytes bytes{static_cast<std::uint8_t>(0x80 | opcode)};
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (length_bytes == 0 && payload.size() < 126) {
        bytes.push_back(mask_bit | static_cast<std::uint8_t>(payload.size()));
    } else {
        if (length_bytes == 0) length_bytes = payload.size() <= 0xFFFF ? 2 : 8;
        bytes.push_back(mask_bit | (length_bytes == 2 ? 126 : 127));
        for (std::size_t i = length_bytes; i-- > 0;)
            bytes.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    }
    if (masked) bytes.insert(bytes.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(payload[i] ^ (masked ? key[i % 4] : 0));
    return bytes;
}

Bytes close_payload(std::uint16_t code, const char* reason = "") {
    Bytes payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    for (const char* c = reason; *c; ++c) payload.push_back(static_cast<std::uint8_t>(*c));
    return payload;
}

// The stream after a scan in pieces of `piece` bytes, each scanned with what the scans before
// left over, as the guard does.
Bytes scanned(Bytes stream, std::size_t piece) {
    CloseCodeScan scan;
    std::size_t ready = 0;
    for (std::size_t filled = std::min(piece, stream.size());; filled = std::min(filled + piece, stream.size())) {
        ready += scan.scan(std::span(stream).subspan(ready, filled - ready));
        EXPECT_LE(filled - ready, CloseCodeScan::kMostLeftOver);
        if (filled == stream.size()) break;
    }
    EXPECT_EQ(ready, stream.size());
    return stream;
}

TEST(PeerMaySend, TheCodesOfTheStandardAndTheRegistryOnly) {
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999})
        EXPECT_TRUE(peer_may_send(code)) << code;
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535})
        EXPECT_FALSE(peer_may_send(code)) << code;
}

struct Stream {
    const char* name;
    Bytes bytes;
    Bytes expected;  // the same stream with every close code a peer may not send made 0
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Data whose bytes look like a close frame with code 5000, and must stay as they are.
const Bytes kLookalike = client_frame(kClose, close_payload(5000), false);

const Stream kStreams[] = {
    {"valid_code_kept", client_frame(kClose, close_payload(4999, "bye")),
     client_frame(kClose, close_payload(4999, "bye"))},
    {"5000_made_0", client_frame(kClose, close_payload(5000)), client_frame(kClose, close_payload(0))},
    {"65535_with_a_reason_made_0", client_frame(kClose, close_payload(65535, "x")),
     client_frame(kClose, close_payload(0, "x"))},
    {"reserved_1005_made_0", client_frame(kClose, close_payload(1005)), client_frame(kClose, close_payload(0))},
    {"no_code_kept", client_frame(kClose, {}), client_frame(kClose, {})},
    {"unmasked_5000_made_0", client_frame(kClose, close_payload(5000), false),
     client_frame(kClose, close_payload(0), false)},
    {"after_frames_of_every_length_form",
     client_frame(kBinary, kLookalike) + client_frame(kText, Bytes(126, 0x88), true, 2) +
         client_frame(kBinary, kLookalike + Bytes(70000, 0x13), true, 8) + client_frame(kPing, kLookalike) +
         client_frame(kClose, close_payload(5000)),
     client_frame(kBinary, kLookalike) + client_frame(kText, Bytes(126, 0x88), true, 2) +
         client_frame(kBinary, kLookalike + Bytes(70000, 0x13), true, 8) + client_frame(kPing, kLookalike) +
         client_frame(kClose, close_payload(0))},
};

class CloseCodeScanTest : public ::testing::TestWithParam<Stream> {};

TEST_P(CloseCodeScanTest, MakesOnlyTheCodesAPeerMayNotSend0WhateverPiecesTheyComeIn) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
        EXPECT_EQ(scanned(GetParam().bytes, piece), GetParam().expected) << "in pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, CloseCodeScanTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::web
