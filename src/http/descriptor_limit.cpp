/*
 * Reads and raises the soft descriptor limit through getrlimit and setrlimit, keeping no state, so
 * each call sees the current value.
 */
#include "http/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace korvel::http {

boost::system::result<RaisedLimit, std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::system_category().message(errno);
    const rlim_t before = limit.rlim_cur;
#ifdef __APPLE__
    // setrlimit refuses a soft limit above OPEN_MAX even when the hard limit is higher.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#else
    limit.rlim_cur = limit.rlim_max;
#endif
    // Never lowers the limit: a soft limit already at or above the target is reported unchanged,
    // without a setrlimit call.
    if (limit.rlim_cur <= before) return RaisedLimit{before, before};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::system_category().message(errno);
    return RaisedLimit{before, limit.rlim_cur};
}

std::uint64_t descriptor_limit() {
    rlimit limit{};
    // A failed read counts as unlimited; the caller gets no error.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    return limit.rlim_cur;
}

}  // namespace korvel::http
