#include "daemon/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel::daemon {

boost::system::result<void, std::string> open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as those below it are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0) return std::system_category().message(errno);
        if (opened != fd) {
            // Only another thread opening a descriptor meanwhile could take the number first.
            const bool placed = dup2(opened, fd) == fd;
            close(opened);
            if (!placed) return std::system_category().message(errno);
        }
    }
    return {};
}

}  // namespace korvel::daemon
