#pragma once
// hidapi's texts are wide strings; the bridge's are UTF-8.
#include <string>

namespace hid_transport {

struct Utf8 {
    std::string text;
    bool replaced = false;  // a character was no Unicode scalar value and became U+FFFD
};

// `text` in UTF-8 (empty for null). Surrogates and values beyond U+10FFFF, which a wide
// string of hidapi may carry but UTF-8 cannot, become U+FFFD.
Utf8 to_utf8(const wchar_t* text);

}  // namespace hid_transport
