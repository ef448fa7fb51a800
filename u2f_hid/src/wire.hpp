#pragma once
// Big-endian field writers and the checks both decoders make on a received header.
#include <cstdint>

#include <boost/system/result.hpp>

#include "errors.hpp"
#include "u2f_hid/header.hpp"

namespace u2f_hid::wire {

inline void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

inline void put_header(std::uint8_t* out, const U2fHeader& h) {
    put_be32(out, h.cid);
    out[4] = h.cmd;
    out[5] = static_cast<std::uint8_t>(h.len >> 8);
    out[6] = static_cast<std::uint8_t>(h.len);
}

// The header at the start of `bytes`, if it belongs to channel `cid` and command `cmd`.
inline boost::system::result<U2fHeader, Error> expect_header(std::span<const std::uint8_t> bytes, std::uint32_t cid,
                                                             std::uint8_t cmd) {
    auto header = parse_header(bytes);
    if (!header) return header.error();
    if (header->cid != cid) return errors::wrong_cid;
    if (header->cmd != cmd) return errors::wrong_cmd;
    return header;
}

}  // namespace u2f_hid::wire
