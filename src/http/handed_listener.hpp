#pragma once
// What a socket handed over by the service manager must be for the server to serve it: what
// the server would have bound itself, a listening TCP socket on a loopback address. Anything
// else (a socket unit that listens on every address, on a Unix path or for datagrams) is
// refused rather than served to whoever can reach it.
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace korvel::http {

// The address that `fd` listens on, or what it is instead, as a sentence.
boost::system::result<boost::asio::ip::tcp::endpoint, std::string> check_handed_listener(int fd);

}  // namespace korvel::http
