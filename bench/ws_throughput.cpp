// Aggregate rate of single-frame exchanges over several WebSockets at once, each on a
// thread of its own, each to its own target: write a frame, read the answer, repeat.
// The answer must be the frame itself (echo wallets behind the bridge).
//
//   ws_throughput <port> <target prefix> <connections> <payload bytes> <exchanges each>
//
// Connection i (from 1) opens <target prefix><i>. Prints one line: exchanges per second
// over all connections, from the moment all are open until the last one is done.
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <port> <target prefix> <connections> <payload bytes> <exchanges each>\n",
                     argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string prefix = argv[2];
    const int connections = std::atoi(argv[3]);
    const auto payload_size = static_cast<std::size_t>(std::atol(argv[4]));
    const int exchanges = std::atoi(argv[5]);

    // Channel id 01 02 03 04 and command 0x83, as a page would send them.
    std::vector<std::uint8_t> frame{0x01,
                                    0x02,
                                    0x03,
                                    0x04,
                                    0x83,
                                    static_cast<std::uint8_t>(payload_size >> 8),
                                    static_cast<std::uint8_t>(payload_size & 0xFF)};
    for (std::size_t i = 0; i < payload_size; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));

    std::barrier opened(connections + 1);
    std::vector<std::thread> pages;
    for (int i = 1; i <= connections; ++i) {
        pages.emplace_back([&, i] {
            asio::io_context context;
            websocket::stream<tcp::socket> ws(context);
            ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
            ws.next_layer().set_option(tcp::no_delay(true));
            ws.handshake("127.0.0.1:" + std::to_string(port), prefix + std::to_string(i));
            ws.binary(true);
            beast::flat_buffer answer;
            opened.arrive_and_wait();
            for (int n = 0; n < exchanges; ++n) {
                ws.write(asio::buffer(frame));
                ws.read(answer);
                if (answer.size() != frame.size()) {
                    std::fprintf(stderr, "connection %d: answer of %zu bytes is not the frame sent\n", i,
                                 answer.size());
                    std::exit(1);
                }
                answer.consume(answer.size());
            }
            ws.close(websocket::close_code::normal);
        });
    }
    opened.arrive_and_wait();
    const auto start = Clock::now();
    for (auto& page : pages) page.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%5zu payload bytes, %d connections x %d exchanges: %10.0f exchanges/s\n", payload_size, connections,
                exchanges, connections * exchanges / seconds);
    return 0;
}
