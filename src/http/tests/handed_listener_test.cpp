// The socket a service manager hands over is served only when it is what the server would
// have bound itself: a listening TCP socket on a loopback address. Each other kind is refused
// with a sentence that says what it is.
#include "http/handed_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/address_text.hpp"

namespace korvel::http {
namespace {

using tcp = boost::asio::ip::tcp;

// A descriptor of the test's own, closed at the end of the case.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// An Internet socket of `type` bound to port 0 of `address`, listening if asked; none when the
// system has no such address family (IPv6 switched off).
std::optional<Descriptor> inet_socket(const char* address, int type, bool listening) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        size = sizeof *v6;
    }
    Descriptor fd(::socket(storage.ss_family, type, 0));
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return std::nullopt;
    if (listening && ::listen(fd.get(), 1) != 0) return std::nullopt;
    return fd;
}

struct HandedCase {
    const char* name;
    std::function<std::optional<Descriptor>()> make;
    // With {fd} and {address} for the descriptor's number and address; empty when served.
    std::string refusal;
};

void PrintTo(const HandedCase& c, std::ostream* os) { *os << c.name; }

std::string address_of(int fd) {
    tcp::endpoint endpoint;
    auto size = static_cast<socklen_t>(endpoint.capacity());
    if (::getsockname(fd, endpoint.data(), &size) != 0 || endpoint.data()->sa_family == AF_UNIX) return "";
    endpoint.resize(size);
    return address_text(endpoint);
}

class HandedListenerTest : public testing::TestWithParam<HandedCase> {};

TEST_P(HandedListenerTest, ServesOnlyAListeningTcpSocketOnLoopback) {
    auto fd = GetParam().make();
    if (!fd) GTEST_SKIP() << "the system cannot make this socket here (IPv6 off?)";
    const auto checked = check_handed_listener(fd->get());
    const auto address = address_of(fd->get());
    if (GetParam().refusal.empty()) {
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(address_text(*checked), address);
    } else {
        ASSERT_FALSE(checked) << address_text(*checked);
        EXPECT_EQ(checked.error(), fmt::format(fmt::runtime(GetParam().refusal), fmt::arg("fd", fd->get()),
                                               fmt::arg("address", address)));
    }
}

std::optional<Descriptor> pipe_end() {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    ::close(ends[1]);
    return Descriptor(ends[0]);
}

std::optional<Descriptor> unix_listener() {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // In the abstract namespace: nothing to remove afterwards.
    const std::string name = fmt::format("korvel-handed-listener-test-{}", ::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 1) != 0)
        return std::nullopt;
    return fd;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedListenerTest,
    testing::Values(HandedCase{"loopback", [] { return inet_socket("127.0.0.1", SOCK_STREAM, true); }, ""},
                    HandedCase{"ipv6_loopback", [] { return inet_socket("::1", SOCK_STREAM, true); }, ""},
                    HandedCase{"not_a_socket", pipe_end, "the descriptor handed over ({fd}) is not a socket"},
                    HandedCase{"udp", [] { return inet_socket("127.0.0.1", SOCK_DGRAM, false); },
                               "the socket handed over ({fd}) is not a TCP socket"},
                    HandedCase{"unix_stream", unix_listener, "the socket handed over ({fd}) is not a TCP socket"},
                    HandedCase{"not_listening", [] { return inet_socket("127.0.0.1", SOCK_STREAM, false); },
                               "the socket handed over on {address} is not listening"},
                    // ListenStream=8178 alone listens on every address, IPv4 and IPv6.
                    HandedCase{"every_address", [] { return inet_socket("::", SOCK_STREAM, true); },
                               "the socket handed over listens on {address}, which is not a loopback address"},
                    HandedCase{"every_ipv4_address", [] { return inet_socket("0.0.0.0", SOCK_STREAM, true); },
                               "the socket handed over listens on {address}, which is not a loopback address"},
                    // Its peers would come as ::ffff:127.0.0.1, which the guards do not take for loopback.
                    HandedCase{"ipv4_mapped_loopback",
                               [] { return inet_socket("::ffff:127.0.0.1", SOCK_STREAM, true); },
                               "the socket handed over listens on {address}, which is not a loopback address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::http
