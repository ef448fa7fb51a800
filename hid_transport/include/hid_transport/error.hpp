#pragma once
// What a failed write or read of a Device reports: a kind and a message text.
#include <cstddef>
#include <string>

#include <boost/system/result.hpp>

namespace hid_transport {

struct Error {
    enum class Kind { invalid_data, other };

    Kind kind;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = boost::system::result<T, Error>;

}  // namespace hid_transport
