#pragma once
// Connected TCP sockets on loopback for the server's tests, and whether the server's end has
// been shut down.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel::http::test {

struct Loopback {
    boost::asio::ip::tcp::socket server;
    boost::asio::ip::tcp::socket client;
};

class Listener {
public:
    explicit Listener(boost::asio::io_context& io) : acceptor_(io, {boost::asio::ip::address_v4::loopback(), 0}) {}

    // A connection on `io`: its client end is opened first, then its server end. One thread
    // at a time.
    Loopback connect(boost::asio::io_context& io) {
        boost::asio::ip::tcp::socket client(io);
        client.connect(acceptor_.local_endpoint());
        return {acceptor_.accept(io), std::move(client)};
    }

private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

// Whether the socket has been shut down for reading: with nothing sent by the other end, a
// read gives the end of the stream at once, as it gives a connection's pending read.
inline bool shut_down(boost::asio::ip::tcp::socket& socket) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof;
}

}  // namespace korvel::http::test
