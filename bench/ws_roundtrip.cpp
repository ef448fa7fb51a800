// Times single-frame round trips over one WebSocket: write a frame, read the answer, repeat.
// The answer must be the frame itself (an echo wallet behind the bridge, or a plain echo server).
//
//   ws_roundtrip <port> <target> <payload bytes> <exchanges>
//
// Prints one line: median, p99 and mean of the exchanges after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// These exchanges go untimed, so that the growth of the answer buffer and other first-use costs
// stay out of the samples.
constexpr int kWarmUp = 500;

// Channel id 01 02 03 04 and command 0x83, as a page would send them.
std::vector<std::uint8_t> single_frame(std::size_t payload_size) {
    // The length follows the command as two bytes, high byte first: 7019 is 0x1B6B, sent as 0x1B,
    // 0x6B. Two bytes hold at most 65535.
    std::vector<std::uint8_t> frame{0x01,
                                    0x02,
                                    0x03,
                                    0x04,
                                    0x83,
                                    static_cast<std::uint8_t>(payload_size >> 8),
                                    static_cast<std::uint8_t>(payload_size & 0xFF)};
    // The step of 7 is odd, so the bytes run through all 256 values before they repeat (i = 37
    // gives 259, kept as 3). A shifted or reordered answer thus differs from the frame.
    for (std::size_t i = 0; i < payload_size; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
    return frame;
}

// Takes the value at index p * size, rounded down: of 1,000 samples, p = 0.99 picks index 990. The
// cap keeps p = 1 on the last one. Expects ascending, non-empty input.
double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <target> <payload bytes> <exchanges>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string target = argv[2];
    const auto payload_size = static_cast<std::size_t>(std::atol(argv[3]));
    const int exchanges = std::atoi(argv[4]);

    asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
    // acknowledged and so add to the times.
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    // The default is text, which must be valid UTF-8. A frame isn't: its 0x83 follows no lead
    // byte.
    ws.binary(true);

    const auto frame = single_frame(payload_size);
    beast::flat_buffer answer;
    auto exchange = [&] {
        ws.write(asio::buffer(frame));
        ws.read(answer);
        const auto data = answer.cdata();
        // The size is compared first, so std::equal never reads past the end of a short answer.
        if (data.size() != frame.size() ||
            !std::equal(frame.begin(), frame.end(), static_cast<const std::uint8_t*>(data.data()))) {
            std::fprintf(stderr, "answer of %zu bytes is not the frame sent\n", data.size());
            std::exit(1);
        }
        // read appends to the buffer. Left in place, this answer would sit before the next one and
        // fail its size check.
        answer.consume(answer.size());
    };

    for (int i = 0; i < kWarmUp; ++i) exchange();
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(exchanges));
    for (int i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        exchange();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ws.close(websocket::close_code::normal);

    // percentile needs the samples in order; the mean doesn't.
    std::sort(micros.begin(), micros.end());
    const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
    std::printf("%5zu payload bytes, %d exchanges: median %8.1f us  p99 %8.1f us  mean %8.1f us\n", payload_size,
                exchanges, percentile(micros, 0.5), percentile(micros, 0.99), mean);
    return 0;
}
