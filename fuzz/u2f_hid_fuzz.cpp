// Arbitrary bytes into both decoders, with codec channel id and command taken from the
// input; then every payload that fits must survive encode and decode unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "u2f_hid/packet_codec.hpp"
#include "u2f_hid/single_frame_codec.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::uint32_t cid;
    std::memcpy(&cid, data, 4);
    const std::uint8_t cmd = data[4];
    // An owned copy, so that a read past the input's end is caught by the sanitizer.
    const std::vector<std::uint8_t> input(data + 5, data + size);

    const u2f_hid::PacketCodec packets{cid, cmd};
    const u2f_hid::SingleFrameCodec frames{cid, cmd};
    // The input itself, and the input under the codec's own header, so that the
    // reassembly path is reached and not only the channel checks.
    std::vector<std::uint8_t> own = input;
    if (own.size() >= 5) {
        own[0] = static_cast<std::uint8_t>(cid >> 24);
        own[1] = static_cast<std::uint8_t>(cid >> 16);
        own[2] = static_cast<std::uint8_t>(cid >> 8);
        own[3] = static_cast<std::uint8_t>(cid);
        own[4] = cmd;
    }
    auto decode_both = [&](std::span<const std::uint8_t> bytes) {
        if (auto d = packets.decode(bytes); d && std::holds_alternative<u2f_hid::Payload>(*d)) {
            const auto header = u2f_hid::parse_header(bytes);
            check(std::get<u2f_hid::Payload>(*d).size() == header->len && header->cmd == cmd);
            // Every continuation packet the length needs carries its own sequence number.
            for (std::size_t k = 1; k < u2f_hid::encoded_size(header->len) / u2f_hid::kPacketSize; ++k)
                check(bytes[k * u2f_hid::kPacketSize + 4] == k - 1);
        } else if (d && std::holds_alternative<u2f_hid::Stale>(*d)) {
            // Only a packet of the codec's channel with another command, bit 7 clear.
            check(bytes[4] != cmd && (bytes[4] & 0x80) == 0 && u2f_hid::parse_header(bytes)->cid == cid);
        }
        if (auto d = frames.decode(bytes)) check(d->size() == u2f_hid::parse_header(bytes)->len);
    };
    decode_both(input);
    decode_both(own);

    // Round trip through both framings; the buffer is sized to the input so that
    // refusals are exercised as well.
    std::vector<std::uint8_t> out(input.size() + (input.empty() ? 0 : input[0]) * 8);
    if (auto n = packets.encode(input, out)) {
        check(*n == u2f_hid::encoded_size(input.size()) && *n <= out.size());
        auto d = packets.decode(std::span(out).first(*n));
        check(d && std::holds_alternative<u2f_hid::Payload>(*d) &&
              std::ranges::equal(std::get<u2f_hid::Payload>(*d), input));
    } else {
        check(u2f_hid::encoded_size(input.size()) > out.size() || input.size() > 7609);
    }
    if (auto n = frames.encode(input, out)) {
        check(*n == 7 + input.size());
        auto d = frames.decode(std::span(out).first(*n));
        check(d && *d == input);
    } else {
        check(7 + input.size() > out.size());
    }
    return 0;
}
