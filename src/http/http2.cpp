#include "http/http2.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http2_streams.hpp"
#include "http/log.hpp"
#include "sync/task_group.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The socket side of an HTTP/2 connection: one loop feeds what the client sends to the
// streams, the other sends what they have to say and sets the clock from what they wait for.
// The streams' answers run as tasks that the connection awaits before it ends.
class Http2Connection {
public:
    Http2Connection(Connection& connection, const Handler& handler)
        : connection_(connection),
          wake_(connection.socket.get_executor()),
          answers_(connection.socket.get_executor()),
          streams_(std::make_shared<Http2Streams>(handler, connection.peer, connection.opened, answers_,
                                                  [this] { wake(); })) {
        connection_.clock.when_overdue([this](Phase missed) { overdue(missed); });
    }
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;
    ~Http2Connection() { connection_.clock.when_overdue({}); }

    asio::awaitable<void> run() {
        if (!streams_->start()) {
            log().error("HTTP/2 session could not be set up");
            co_return;
        }
        co_await (serve_socket() && answers_.join());
    }

private:
    asio::awaitable<void> serve_socket() {
        co_await (read_loop() && write_loop());
        boost::system::error_code ec;
        connection_.socket.shutdown(tcp::socket::shutdown_both, ec);
        answers_.close();  // what the streams still answer has nobody to go to
    }

    // Feeds the client's bytes to the streams until the session or the client is done. The
    // bytes are read into one buffer per worker thread, and only once the socket has some,
    // so that a connection waiting for its client holds no buffer: the streams copy what they
    // keep before the next read.
    asio::awaitable<void> read_loop() {
        bool ok = streams_->receive(connection_.buffer.data());
        connection_.buffer.consume(connection_.buffer.size());
        connection_.buffer.shrink_to_fit();
        auto& socket = connection_.socket;
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        while (!ec && ok && streams_->wants_io()) {
            wake();  // settings acks, window updates, GOAWAY, a new stream's phase
            thread_local std::vector<std::uint8_t> chunk(16 * 1024);
            std::size_t n = 0;
            for (;;) {
                n = socket.read_some(asio::buffer(chunk), ec);
                if (ec != asio::error::would_block) break;
                // The socket is drained: its readiness is reported when bytes arrive.
                std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
                if (ec) break;
            }
            if (!ec) ok = streams_->receive(asio::buffer(chunk.data(), n));
        }  // the client closed, or the writer gave up
        reading_done_ = true;
        wake();
    }

    // Writes whatever the session has to send, then sleeps until woken; ends once the reader
    // has ended and everything queued is out, or the session needs nothing more.
    asio::awaitable<void> write_loop() {
        std::string out;
        for (;;) {
            out.clear();
            if (!streams_->send(out)) break;
            if (!out.empty()) {
                connection_.clock.phase(Phase::reply);
                auto [ec, written] = co_await asio::async_write(connection_.socket, asio::buffer(out), use_tuple);
                if (ec) break;
                continue;
            }
            if (reading_done_ || !streams_->wants_io()) break;
            connection_.clock.phase(streams_->waiting());
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
        }
        boost::system::error_code ec;
        connection_.socket.cancel(ec);  // ends a read that is still waiting
    }

    void wake() { wake_.cancel(); }

    // A client that does not take what is sent would not take a GOAWAY either: the
    // connection closes. One too slow otherwise is sent GOAWAY, and the connection ends
    // once that is out.
    void overdue(Phase missed) {
        log().debug("HTTP/2 connection ends: the client is too slow");
        if (missed == Phase::reply) {
            boost::system::error_code ec;
            connection_.socket.close(ec);  // ends the reader and the writer
            return;
        }
        streams_->terminate();
        wake();
    }

    Connection& connection_;
    asio::steady_timer wake_;  // the writer sleeps on it; cancelling it wakes the writer
    sync::TaskGroup answers_;
    std::shared_ptr<Http2Streams> streams_;
    bool reading_done_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, const Handler& handler) {
    log().debug("serving HTTP/2");
    Http2Connection http2(connection, handler);
    co_await http2.run();
}

}  // namespace korvel::http
