// A plain WebSocket echo server on loopback, one thread per connection: every message goes
// back as it came. It is the transport floor that the relay's round trip is measured against.
//
//   ws_echo_server [port]     (0 or none: a free port)
//
// Prints the port on standard output once it listens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void echo(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.accept(ec);
    while (!ec) {
        ws.read(buffer, ec);
        if (ec) break;
        ws.binary(ws.got_binary());
        ws.write(buffer.data(), ec);
        buffer.consume(buffer.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), port});
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) std::thread(echo, acceptor.accept()).detach();
}
