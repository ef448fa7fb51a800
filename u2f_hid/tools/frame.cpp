// u2f_hid_frame CID CMD: reads a payload as hexadecimal text on standard input and
// prints the 64-byte packets of its packet framing, one packet a line in hexadecimal.
// Exit status 1 for bad arguments or input, 2 when the codec refuses the payload.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "u2f_hid/packet_codec.hpp"

namespace {

std::optional<unsigned long> parse_hex(const char* text, unsigned long max) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (*text == '\0' || *end != '\0' || v > max) return std::nullopt;
    return v;
}

// Hex digits with any white space between them, two to a byte.
std::optional<std::vector<std::uint8_t>> read_hex(std::istream& in) {
    std::string digits;
    for (char c; in.get(c);) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = digits.data() + 2 * i;
        if (std::from_chars(pair, pair + 2, bytes[i], 16).ptr != pair + 2) return std::nullopt;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const auto cid = argc == 3 ? parse_hex(argv[1], 0xFFFFFFFF) : std::nullopt;
    const auto cmd = argc == 3 ? parse_hex(argv[2], 0xFF) : std::nullopt;
    if (!cid || !cmd) {
        std::fprintf(stderr, "usage: %s CID CMD < payload.hex   (CID and CMD in hexadecimal)\n", argv[0]);
        return 1;
    }
    const auto payload = read_hex(std::cin);
    if (!payload) {
        std::fprintf(stderr, "standard input is not an even number of hex digits\n");
        return 1;
    }

    const u2f_hid::PacketCodec codec{static_cast<std::uint32_t>(*cid), static_cast<std::uint8_t>(*cmd)};
    std::vector<std::uint8_t> out(u2f_hid::encoded_size(payload->size()));
    const auto size = codec.encode(*payload, out);
    if (!size) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(size.error().message.size()), size.error().message.data());
        return 2;
    }
    for (std::size_t i = 0; i < *size; ++i)
        std::printf("%02x%s", out[i], (i + 1) % u2f_hid::kPacketSize == 0 ? "\n" : "");
    return 0;
}
