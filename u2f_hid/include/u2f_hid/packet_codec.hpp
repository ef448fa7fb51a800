#pragma once
// Packet framing towards the USB device: a message cut into 64-byte packets, one
// initialisation packet then up to 128 continuation packets, and reassembled again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "u2f_hid/error.hpp"
#include "u2f_hid/header.hpp"

namespace u2f_hid {

inline constexpr std::size_t kPacketSize = 64;
inline constexpr std::size_t kInitDataSize = kPacketSize - kHeaderSize;  // 57
inline constexpr std::size_t kContDataSize = kPacketSize - 5;            // 59
inline constexpr std::size_t kMaxContinuationPackets = 128;              // sequence numbers 0..127
// The device loop's message buffer: 119 packets, so at most 7019 payload bytes per message.
inline constexpr std::size_t kMessageBufferSize = 119 * kPacketSize;  // 7616

// Bytes the packet framing needs for a payload of `len` bytes (a whole number of packets).
constexpr std::size_t encoded_size(std::size_t len) {
    const std::size_t packets = len <= kInitDataSize ? 1 : 1 + (len + 1) / kContDataSize;
    return packets * kPacketSize;
}

// Allocates without zero-filling: decode writes every byte of an answer, and clearing
// 7 KB first costs about as much as copying it in.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    using std::allocator<T>::allocator;

    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using Payload = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// The input is a valid beginning of a message that needs `encoded_size` bytes in all.
struct Incomplete {
    std::size_t encoded_size;

    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};

// The first packet is a continuation packet (command byte with bit 7 clear that is not
// the expected command): the tail of an earlier message, not the start of this one.
struct Stale {
    std::uint8_t seq;

    friend bool operator==(const Stale&, const Stale&) = default;
};

using Decoded = std::variant<Payload, Incomplete, Stale>;

struct PacketCodec {
    std::uint32_t cid;
    std::uint8_t cmd;

    // Writes the packets of `payload` to the start of `out` and returns their size
    // (encoded_size(payload.size())). On error `out` may be partly written.
    boost::system::result<std::size_t, Error> encode(std::span<const std::uint8_t> payload,
                                                     std::span<std::uint8_t> out) const;

    // `received` is everything received so far for one message, starting with its
    // initialisation packet. The channel id and command of that packet are checked on
    // every call; a first packet that can only be a continuation packet is Stale.
    // Continuation packets are taken by position and must carry the sequence numbers
    // 0, 1, 2, ... in order.
    boost::system::result<Decoded, Error> decode(std::span<const std::uint8_t> received) const;
};

}  // namespace u2f_hid
