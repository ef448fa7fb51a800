/*
 * Walks the bytes once from the front, sizing each sequence by its lead byte and checking what
 * follows, and stops at the first fault, described with its index.
 */
#include "usb/device_path.hpp"

#include <fmt/format.h>

namespace korvel::usb {

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // 0xC0 and 0xC1 fall through to the error: they could only spell values below 0x80,
            // which take one byte.
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // A lower second byte would spell a value below 0x800, which fits in two bytes.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        std::size_t valid = 1;
        for (; valid < len && i + valid < n; ++valid) {
            const unsigned char b = s[i + valid];
            const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (valid < len) {
            // Running out of input differs from a wrong byte: E2 82 alone is incomplete, E2 82 41
            // an invalid sequence of 2 bytes.
            if (i + valid >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace korvel::usb
