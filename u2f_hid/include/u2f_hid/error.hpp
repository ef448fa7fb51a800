#pragma once
// Failures of the framing codec: a kind and a fixed message text that callers log.
#include <string_view>

#include <boost/assert/source_location.hpp>

namespace u2f_hid {

enum class ErrorKind {
    invalid_input,  // the caller's own arguments cannot be framed (buffer, length)
    invalid_data,   // bytes received from the other side do not form the expected message
};

struct Error {
    ErrorKind kind;
    std::string_view message;  // always a string literal: valid for the life of the process

    friend bool operator==(const Error&, const Error&) = default;
};

// Lets `boost::system::result<T, Error>::value()` throw, as it does for error codes.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace u2f_hid
