/*
 * Walks a stream of WebSocket frames in place and makes a Close frame's status code read as 0 when
 * a peer may not send it. Payloads are skipped, and payload_left_ carries an unfinished one over
 * to the next call. The scan returns how many bytes it got through; the rest, an incomplete frame
 * start, must lead the next call's bytes.
 */
#include "web/close_code_guard.hpp"

namespace korvel::web {

bool peer_may_send(std::uint16_t code) {
    // 1004 is reserved, 1005, 1006 and 1015 stand for what no frame carries, 1016 to 2999 are
    // not assigned.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::size_t CloseCodeScan::scan(std::span<std::uint8_t> bytes) {
    constexpr std::uint8_t kCloseOpcode = 0x8;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (payload_left_ > 0) {
            const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
            payload_left_ -= passed;
            at += passed;
            continue;
        }
        const auto frame = bytes.subspan(at);
        if (frame.size() < 2) return at;
        const bool masked = (frame[1] & 0x80) != 0;
        const std::uint8_t short_length = frame[1] & 0x7F;
        const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        // A masked frame with a short length has a head of 2 + 0 + 4 = 6 bytes.
        const std::size_t head = 2 + length_bytes + (masked ? 4 : 0);
        if (frame.size() < head) return at;
        std::uint64_t length = length_bytes == 0 ? short_length : 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | frame[2 + i];
        if ((frame[0] & 0x0F) == kCloseOpcode && length >= 2) {
            if (frame.size() < head + 2) return at;
            const std::array<std::uint8_t, 2> key =
                masked ? std::array{frame[head - 4], frame[head - 3]} : std::array<std::uint8_t, 2>{};
            auto code = frame.subspan(head, 2);
            if (!peer_may_send(static_cast<std::uint16_t>((code[0] ^ key[0]) << 8 | (code[1] ^ key[1])))) {
                // The key XORed with itself gives 0, and the frame keeps its length.
                code[0] = key[0];
                code[1] = key[1];
            }
        }
        at += head;
        payload_left_ = length;
    }
    return at;
}

}  // namespace korvel::web
