#include "u2f_hid/packet_codec.hpp"

#include <algorithm>
#include <cstring>

#include "errors.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace u2f_hid {
namespace {

constexpr std::size_t kContHeaderSize = kPacketSize - kContDataSize;  // channel id, sequence number

// Copies `n` (<= room) bytes and zero-fills the rest of the room.
void copy_padded(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t room) {
    if (n > 0) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, room - n);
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
    const std::size_t first = std::min(remaining, kInitDataSize);
    copy_padded(packet + kHeaderSize, src, first, kInitDataSize);
    src += first;
    remaining -= first;

    // A local copy, so that the stores through `packet` cannot make it reload. Full packets
    // take a constant-size copy, which the compiler inlines; only the last needs padding.
    const std::uint32_t channel = cid;
    for (std::uint8_t seq = 0; remaining > 0; ++seq) {
        packet += kPacketSize;
        wire::put_be32(packet, channel);
        packet[4] = seq;
        if (remaining >= kContDataSize) {
            std::memcpy(packet + kContHeaderSize, src, kContDataSize);
            src += kContDataSize;
            remaining -= kContDataSize;
        } else {
            copy_padded(packet + kContHeaderSize, src, remaining, kContDataSize);
            remaining = 0;
        }
    }
    return size;
}

boost::system::result<Decoded, Error> PacketCodec::decode(std::span<const std::uint8_t> received) const {
    log().debug("decode: {}", received.size());
    auto header = wire::expect_header(received, cid, cmd);
    if (!header) {
        // A command byte without bit 7 is a sequence number: an earlier message's tail.
        // A page's own command may lack bit 7 too, so only another command counts.
        if (header.error() == errors::wrong_cmd && (received[4] & 0x80) == 0) return Stale{received[4]};
        return header.error();
    }

    const std::size_t size = encoded_size(header->len);
    if (received.size() < size) {
        log().debug("{}", size);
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

    // While at least 64 bytes remain, a packet's data is taken with one 64-byte copy, which
    // is faster than a 59-byte one; its last 5 bytes land where the next packet's data goes
    // and are overwritten by it.
    const std::uint8_t* packet = received.data() + kPacketSize;
    std::uint8_t seq = 0;
    for (; remaining >= kPacketSize; packet += kPacketSize, dst += kContDataSize, remaining -= kContDataSize) {
        if (packet[4] != seq++) return errors::wrong_sequence;
        std::memcpy(dst, packet + kContHeaderSize, kPacketSize);
    }
    for (; remaining > 0; packet += kPacketSize) {  // at most two packets
        if (packet[4] != seq++) return errors::wrong_sequence;
        const std::size_t n = std::min(remaining, kContDataSize);
        std::memcpy(dst, packet + kContHeaderSize, n);
        dst += n;
        remaining -= n;
    }
    return payload;
}

}  // namespace u2f_hid
