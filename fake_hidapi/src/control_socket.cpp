/*
 * Checks where a Unix socket may live, builds its address and sends text over it. The functions
 * share no state. The first returns a reason for refusal, so an empty result means the path is
 * fit, while the second returns an empty result on failure.
 */
#include "control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fake_hidapi {

std::optional<std::string> unfit_for_private_socket(const std::string& socket_path) {
    // "/run/me/s" gives "/run/me", "/s" gives "/", and a bare "s" gives the current directory.
    const auto slash = socket_path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : socket_path.substr(0, slash == 0 ? 1 : slash);
    struct stat status{};
    // lstat does not follow a symbolic link, so a link in the directory's place is refused below
    // as no directory.
    if (::lstat(directory.c_str(), &status) != 0) return directory + ": " + std::strerror(errno);
    // Whoever may enter the directory may reach the socket: only its owner, who must be us.
    if (!S_ISDIR(status.st_mode)) return directory + " is not a directory";
    if (status.st_uid != ::geteuid()) return directory + " is not yours";
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) return directory + " is open to other users (chmod 700 it)";
    return std::nullopt;
}

std::optional<sockaddr_un> socket_address(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a byte too: where sun_path holds 108 bytes, 107 characters fit
    // and 108 do not.
    if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    return address;
}

bool send_all(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the text, so the loop goes on from `done`.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace fake_hidapi
