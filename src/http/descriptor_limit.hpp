#pragma once
// The process's limit on open descriptors, as the system keeps it: the platform's part of
// the server's descriptor policy.
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace korvel::http {

struct RaisedLimit {
    std::uint64_t before;
    std::uint64_t after;
};

// Raises the soft limit to the hard limit (on macOS to at most OPEN_MAX, the most it
// accepts).
boost::system::result<RaisedLimit, std::string> raise_descriptor_limit();

// The soft limit in force now; it can be changed under a running process (prlimit).
std::uint64_t descriptor_limit();

}  // namespace korvel::http
