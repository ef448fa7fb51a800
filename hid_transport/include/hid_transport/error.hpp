#pragma once
// What a failed operation of the HID library or of a Device reports: a message text, and
// for a Device's writes and reads a kind as well.
#include <cstddef>
#include <string>

#include <boost/system/result.hpp>

namespace hid_transport {

struct Error {
    // abandoned: the read was cancelled before the device answered.
    enum class Kind { invalid_data, other, abandoned };

    Kind kind;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = boost::system::result<T, Error>;

// A failure of the HID library itself (initialisation, enumeration, opening a device), or
// of starting a device's reader thread; always valid UTF-8.
struct HidError {
    std::string message;
};

}  // namespace hid_transport
