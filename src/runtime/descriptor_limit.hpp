#pragma once
// The process's limit on open descriptors: every connection costs one.
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace korvel::runtime {

struct RaisedLimit {
    std::uint64_t before;
    std::uint64_t after;
};

// Raises the soft limit to the hard limit (on macOS to at most OPEN_MAX, the most it
// accepts), as servers commonly do: the usual soft default of 1,024, or 256 on macOS,
// is soon used up by clients that keep their connections open.
boost::system::result<RaisedLimit, std::string> raise_descriptor_limit();

// The soft limit in force now; it can be changed under a running process (prlimit).
std::uint64_t descriptor_limit();

}  // namespace korvel::runtime
