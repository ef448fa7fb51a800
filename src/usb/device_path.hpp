#pragma once
// Device paths are the registry's keys: UTF-8 text, shown percent-encoded to pages.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::usb {

// Every byte other than an ASCII letter or digit becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view path);

// Why `bytes` is not valid UTF-8, or none when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace korvel::usb
