#pragma once
// The 7-byte header that opens a single frame and the first packet of a packet stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/system/result.hpp>

#include "u2f_hid/error.hpp"

namespace u2f_hid {

inline constexpr std::size_t kHeaderSize = 7;

struct U2fHeader {
    std::uint32_t cid;  // channel id, big-endian on the wire
    std::uint8_t cmd;   // command byte, taken as a whole (high bit included)
    std::uint16_t len;  // payload length, big-endian on the wire

    friend bool operator==(const U2fHeader&, const U2fHeader&) = default;
};

// Reads the header from the first 7 bytes of `bytes`; no field is validated.
boost::system::result<U2fHeader, Error> parse_header(std::span<const std::uint8_t> bytes);

}  // namespace u2f_hid
