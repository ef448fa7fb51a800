#pragma once
// Where a Unix socket that only its user can reach may live: in a directory of that user's
// own that nobody else may enter. The virtual bridge's control socket and its client check it.
#include <sys/un.h>

#include <optional>
#include <string>

namespace fake_hidapi {

// Why `socket_path` is no place for such a socket; none when it is.
std::optional<std::string> unfit_for_private_socket(const std::string& socket_path);

// The address of the socket at `socket_path`; none when the path is too long for one.
std::optional<sockaddr_un> socket_address(const std::string& socket_path);

}  // namespace fake_hidapi
