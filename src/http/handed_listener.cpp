/*
 * Queries a descriptor with getsockopt and getsockname, and yields its endpoint or a sentence for
 * the first check that fails. The order matters: the address is put into a message only once the
 * socket is known to be TCP over IPv4 or IPv6.
 */
#include "http/handed_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "http/address_text.hpp"

namespace korvel::http {
namespace {

using tcp = boost::asio::ip::tcp;

// Call it straight after the failed call, before anything else can overwrite errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

boost::system::result<int> int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, level, name, &value, &size) != 0) return last_error();
    return value;
}

}  // namespace

boost::system::result<tcp::endpoint, std::string> check_handed_listener(int fd) {
    auto type = int_option(fd, SOL_SOCKET, SO_TYPE);
    // Other failures, such as a closed descriptor, fall through to the system's own message.
    if (!type && type.error() == boost::system::errc::not_a_socket)
        return fmt::format("the descriptor handed over ({}) is not a socket", fd);
    if (!type) return fmt::format("the socket handed over ({}) cannot be read: {}", fd, type.error().message());

    tcp::endpoint endpoint;
    // Goes in as the room available and comes back as the address's length.
    auto size = static_cast<socklen_t>(endpoint.capacity());
    if (::getsockname(fd, endpoint.data(), &size) != 0)
        return fmt::format("the socket handed over ({}) has no address: {}", fd, last_error().message());
    const int family = endpoint.data()->sa_family;
    bool is_tcp = (family == AF_INET || family == AF_INET6) && *type == SOCK_STREAM;
#ifdef SO_PROTOCOL
    // A stream socket of the Internet families may be SCTP's too.
    if (is_tcp) {
        auto protocol = int_option(fd, SOL_SOCKET, SO_PROTOCOL);
        // A protocol that cannot be read counts as not TCP.
        is_tcp = protocol && *protocol == IPPROTO_TCP;
    }
#endif
    if (!is_tcp) return fmt::format("the socket handed over ({}) is not a TCP socket", fd);
    // Fits the capacity: 16 bytes for IPv4, 28 for IPv6.
    endpoint.resize(size);

    auto listening = int_option(fd, SOL_SOCKET, SO_ACCEPTCONN);
    if (!listening)
        return fmt::format("the socket handed over ({}) cannot be read: {}", fd, listening.error().message());
    if (*listening == 0) return fmt::format("the socket handed over on {} is not listening", address_text(endpoint));
    // The wildcard address fails here too.
    if (!endpoint.address().is_loopback())
        return fmt::format("the socket handed over listens on {}, which is not a loopback address",
                           address_text(endpoint));
    return endpoint;
}

}  // namespace korvel::http
