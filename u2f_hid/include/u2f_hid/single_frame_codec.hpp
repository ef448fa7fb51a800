#pragma once
// Single-frame framing towards the WebSocket: header and whole payload in one byte string.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/system/result.hpp>

#include "u2f_hid/error.hpp"
#include "u2f_hid/header.hpp"

namespace u2f_hid {

// A frame read once: its header, and its payload where it lies in the bytes read.
struct Frame {
    U2fHeader header;
    std::span<const std::uint8_t> payload;
};

// The frame at the start of `bytes`, whatever its channel id and command; bytes after its
// payload are ignored.
boost::system::result<Frame, Error> parse_frame(std::span<const std::uint8_t> bytes);

struct SingleFrameCodec {
    std::uint32_t cid;
    std::uint8_t cmd;

    // Writes header and payload to the start of `out`; returns 7 + payload.size().
    boost::system::result<std::size_t, Error> encode(std::span<const std::uint8_t> payload,
                                                     std::span<std::uint8_t> out) const;

    // The payload of the frame at the start of `bytes`; bytes after it are ignored.
    boost::system::result<std::vector<std::uint8_t>, Error> decode(std::span<const std::uint8_t> bytes) const;
};

}  // namespace u2f_hid
