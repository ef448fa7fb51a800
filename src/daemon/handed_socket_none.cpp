// Platforms whose service manager hands no socket over yet: the bridge binds its own.
#include "daemon/handed_socket.hpp"

namespace korvel::daemon {

boost::system::result<std::optional<int>, std::string> handed_socket() { return std::nullopt; }

}  // namespace korvel::daemon
