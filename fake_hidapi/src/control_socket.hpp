#pragma once
// What the fake's control sockets and the virtual bridge's client share: where a Unix socket
// that only its user can reach may live (in a directory of that user's own that nobody else
// may enter, which the listening fake and its client both check), a socket's address, and
// sending a whole text.
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace fake_hidapi {

// Why `socket_path` is no place for such a socket; none when it is.
std::optional<std::string> unfit_for_private_socket(const std::string& socket_path);

// The address of the socket at `socket_path`; none when the path is too long for one.
std::optional<sockaddr_un> socket_address(const std::string& socket_path);

// Sends all of `text` on the connected socket `fd`; false once the peer has gone.
bool send_all(int fd, std::string_view text);

}  // namespace fake_hidapi
