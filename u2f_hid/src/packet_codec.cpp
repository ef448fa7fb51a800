#include "u2f_hid/packet_codec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "errors.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace u2f_hid {
namespace {

constexpr std::size_t kContHeaderSize = kPacketSize - kContDataSize;  // channel id, sequence number

// Copies the next min(remaining, room) payload bytes to `dst` and zero-fills the rest of
// the room. Full packets take the constant-size copy, which the compiler inlines.
void fill(std::uint8_t* dst, std::size_t room, const std::uint8_t*& src, std::size_t& remaining) {
    const std::size_t n = std::min(remaining, room);
    if (n == kContDataSize) {
        std::memcpy(dst, src, kContDataSize);
    } else {
        if (n > 0) std::memcpy(dst, src, n);
        std::memset(dst + n, 0, room - n);
    }
    src += n;
    remaining -= n;
}

}  // namespace

boost::system::result<std::size_t, Error> PacketCodec::encode(std::span<const std::uint8_t> payload,
                                                              std::span<std::uint8_t> out) const {
    const std::size_t size = encoded_size(payload.size());
    log().debug("Will encode {} in {}", payload.size(), size);
    if (size > out.size()) return errors::wont_fit;
    // Checked before writing, so a refused message leaves the buffer untouched; this also
    // bounds the length to the 16-bit field.
    if (size / kPacketSize - 1 > kMaxContinuationPackets) return errors::too_many_frames;

    std::uint8_t* packet = out.data();
    wire::put_header(packet, {cid, cmd, static_cast<std::uint16_t>(payload.size())});
    const std::uint8_t* src = payload.data();
    std::size_t remaining = payload.size();
    fill(packet + kHeaderSize, kInitDataSize, src, remaining);

    std::uint8_t cont_header[kContHeaderSize];
    wire::put_be32(cont_header, cid);
    for (std::uint8_t seq = 0; remaining > 0; ++seq) {
        packet += kPacketSize;
        cont_header[4] = seq;
        std::memcpy(packet, cont_header, kContHeaderSize);
        fill(packet + kContHeaderSize, kContDataSize, src, remaining);
    }
    return size;
}

boost::system::result<Decoded, Error> PacketCodec::decode(std::span<const std::uint8_t> received) const {
    log().debug("decode: {}", received.size());
    auto header = wire::expect_header(received, cid, cmd);
    if (!header) return header.error();

    const std::size_t size = encoded_size(header->len);
    if (received.size() < size) {
        fmt::print(stdout, "{}\n", size);
        log().debug("need more bytes");
        return Incomplete{size};
    }

    Payload payload(header->len);
    std::uint8_t* dst = payload.data();
    std::size_t remaining = payload.size();
    const std::size_t first = std::min(remaining, kInitDataSize);
    if (first > 0) std::memcpy(dst, received.data() + kHeaderSize, first);
    dst += first;
    remaining -= first;
    for (const std::uint8_t* packet = received.data() + kPacketSize; remaining > 0; packet += kPacketSize) {
        const std::size_t n = std::min(remaining, kContDataSize);
        std::memcpy(dst, packet + kContHeaderSize, n);
        dst += n;
        remaining -= n;
    }
    return payload;
}

}  // namespace u2f_hid
