/*
 * Turns a null-terminated wide string into UTF-8 one character at a time, flagging whether any
 * value had to be replaced.
 */
#include "utf8.hpp"

#include <cstdint>

namespace hid_transport {

static_assert(sizeof(wchar_t) == 4, "hidapi's wide strings are taken as UTF-32");

Utf8 to_utf8(const wchar_t* text) {
    Utf8 out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        // Unsigned, so that a negative wchar_t becomes a huge value and fails the range check
        // below.
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
            out.replaced = true;
        }
        // Lead byte, then 6 bits a byte from the top; one to four bytes.
        const int extra = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static constexpr unsigned lead[] = {0x00, 0xC0, 0xE0, 0xF0};
        // U+00E9 has extra = 1: 0xC0 | 0x03 gives 0xC3, then the loop adds 0x80 | 0x29 = 0xA9.
        out.text.push_back(static_cast<char>(lead[extra] | (c >> (6 * extra))));
        for (int k = extra - 1; k >= 0; --k) out.text.push_back(static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F)));
    }
    return out;
}

}  // namespace hid_transport
