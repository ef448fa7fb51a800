// Linux: systemd's socket activation. The service manager listens on the socket unit's
// address and starts the service on its first connection, handing it the listening socket
// as descriptor 3 with LISTEN_FDS and LISTEN_PID (which must name this process) set.
#include <systemd/sd-daemon.h>

#include <system_error>

#include <fmt/format.h>

#include "daemon/handed_socket.hpp"

namespace korvel::daemon {

boost::system::result<std::optional<int>, std::string> handed_socket() {
    // The variables go with the call, so that nothing started later takes them for its own.
    const int count = sd_listen_fds(1);
    if (count < 0)
        return fmt::format("the sockets handed over by systemd cannot be read (LISTEN_FDS): {}",
                           std::system_category().message(-count));
    if (count == 0) return std::nullopt;
    if (count > 1)
        return fmt::format(
            "systemd handed over {} sockets; the bridge serves one (a drop-in that changes the socket's "
            "ListenStream= clears it first with an empty ListenStream=)",
            count);
    return SD_LISTEN_FDS_START;
}

}  // namespace korvel::daemon
