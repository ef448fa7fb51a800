#include "u2f_hid/single_frame_codec.hpp"

#include <cstring>
#include <limits>

#include "errors.hpp"
#include "wire.hpp"

namespace u2f_hid {

boost::system::result<std::size_t, Error> SingleFrameCodec::encode(std::span<const std::uint8_t> payload,
                                                                   std::span<std::uint8_t> out) const {
    // A payload beyond the 16-bit length field cannot be framed whatever the buffer.
    if (payload.size() > std::numeric_limits<std::uint16_t>::max() || kHeaderSize + payload.size() > out.size())
        return errors::wont_fit;
    wire::put_header(out.data(), {cid, cmd, static_cast<std::uint16_t>(payload.size())});
    // An empty span may hold a null pointer, which `memcpy` must not receive even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    return kHeaderSize + payload.size();
}

boost::system::result<Frame, Error> parse_frame(std::span<const std::uint8_t> bytes) {
    auto header = parse_header(bytes);
    if (!header) return header.error();
    if (bytes.size() < kHeaderSize + header->len) return errors::invalid_length;
    return Frame{*header, bytes.subspan(kHeaderSize, header->len)};
}

boost::system::result<std::vector<std::uint8_t>, Error> SingleFrameCodec::decode(
    std::span<const std::uint8_t> bytes) const {
    auto header = wire::expect_header(bytes, cid, cmd);
    if (!header) return header.error();
    auto frame = parse_frame(bytes);
    if (!frame) return frame.error();
    return std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end());
}

}  // namespace u2f_hid
