#pragma once
// The listening socket that the service manager hands the bridge when it starts it for the
// first connection to a socket of its own. One source per platform (handed_socket_*.cpp);
// where none is handed over, the bridge binds its own.
#include <optional>
#include <string>

#include <boost/system/result.hpp>

namespace korvel::daemon {

// The descriptor of the one socket handed over, none when no socket was, or why what was
// handed over cannot be served. A second call finds none.
boost::system::result<std::optional<int>, std::string> handed_socket();

}  // namespace korvel::daemon
