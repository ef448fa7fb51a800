/*
 * Decodes the fixed 7-byte header by position, refusing shorter input before any byte is read.
 */
#include "u2f_hid/header.hpp"

#include "errors.hpp"

namespace u2f_hid {

boost::system::result<U2fHeader, Error> parse_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return errors::short_header;
    // The casts keep a top byte such as 0xFF from being shifted into the sign bit of `int`.
    return U2fHeader{
        .cid = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3],
        .cmd = bytes[4],
        .len = static_cast<std::uint16_t>(bytes[5] << 8 | bytes[6]),
    };
}

}  // namespace u2f_hid
