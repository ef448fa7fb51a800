#pragma once
// Device paths are the registry's keys: UTF-8 text, shown to pages percent-encoded, and read
// back from the socket URL by decoding.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::usb {

// Every byte other than an ASCII letter or digit becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view path);

// "%" and two hex digits become that byte; any other "%" stays as it is ("abc%zz").
std::string percent_decode(std::string_view segment);

// Why `bytes` is not valid UTF-8, or none when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace korvel::usb
