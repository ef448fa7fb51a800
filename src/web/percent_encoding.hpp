#pragma once
// Device paths as pages see them: percent-encoded in the device list and the event stream,
// and read back from the socket URL's segment by decoding.
#include <string>
#include <string_view>

namespace korvel::web {

// Every byte other than an ASCII letter or digit becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view path);

// "%" and two hex digits become that byte; any other "%" stays as it is ("abc%zz").
std::string percent_decode(std::string_view segment);

}  // namespace korvel::web
