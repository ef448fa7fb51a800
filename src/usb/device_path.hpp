#pragma once
// Device paths are the registry's keys: UTF-8 text. The HID library's may be any bytes, and
// a page's, once decoded, too.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::usb {

// Why `bytes` is not valid UTF-8, or none when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace korvel::usb
