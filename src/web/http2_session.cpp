#include "web/http2_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "web/log.hpp"
#include "web/timeouts.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The header budget of one request, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it
// (name, value and 32 bytes per field); the same size as the HTTP/1.1 parser's limit.
constexpr std::size_t max_header_list_size = 8192;
constexpr std::uint32_t max_concurrent_streams = 100;

struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

// HTTP/2 request headers as the route tree reads them: `:authority` stands where Host stands.
class Http2Headers final : public RequestHeaders {
public:
    std::optional<std::string_view> get(std::string_view lower_name) const override {
        if (lower_name == "host" && authority) return *authority;
        // HTTP/2 field names arrive in lower case; nghttp2 resets a stream that sends others.
        for (const auto& [name, value] : fields)
            if (name == lower_name) return value;
        return std::nullopt;
    }
    // An `:authority` and a Host field that agree name the host once.
    bool repeated(std::string_view lower_name) const override {
        auto named = std::count_if(fields.begin(), fields.end(), [&](const auto& f) {
            return f.first == lower_name && !(lower_name == "host" && f.second == authority);
        });
        return named + (lower_name == "host" && authority ? 1 : 0) > 1;
    }

    std::optional<std::string> authority;
    std::vector<std::pair<std::string, std::string>> fields;
};

// What a request coroutine owns, so that it never reaches into the connection's memory.
struct RequestData {
    std::string method;
    std::string path;
    Http2Headers headers;
};

struct Stream {
    RequestData request;
    // For the client's part: the head, then the body, then taking the reply. None while
    // the route tree decides.
    Clock::time_point deadline;
    bool dispatched = false;  // the request is complete and being answered
    std::size_t header_bytes = 0;
    bool head = false;  // a reply to HEAD announces its body but carries none
    std::string body;
    std::size_t sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, const RouteTree& routes, IdleConnections& idle, Clock::time_point opened,
                    std::optional<tcp::endpoint> peer)
        : socket_(std::move(socket)),
          routes_(routes),
          peer_(peer),
          wake_(socket_.get_executor()),
          idle_(idle),
          opened_(opened),
          idle_since_(opened),
          waiting_(idle.enter(socket_, opened)),
          watch_(socket_.get_executor()) {}

    asio::awaitable<void> run(boost::beast::flat_buffer received) {
        if (!start()) {
            log().error("HTTP/2 session could not be set up");
            co_return;
        }
        co_await (read_loop(std::move(received)) && write_loop() && watchdog());
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    bool start() {
        nghttp2_session_callbacks* raw = nullptr;
        if (nghttp2_session_callbacks_new(&raw) != 0) return false;
        const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
        nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(raw, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw, &on_stream_close);

        nghttp2_session* session = nullptr;
        if (nghttp2_session_server_new(&session, raw, this) != 0) return false;
        session_.reset(session);
        const std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
        }};
        return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
    }

    // Feeds the socket's bytes to the session until the session or the peer is done.
    asio::awaitable<void> read_loop(boost::beast::flat_buffer received) {
        bool ok = receive(received.data());
        std::vector<std::uint8_t> chunk(16 * 1024);
        while (ok && wants_io()) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) break;  // the peer closed, or the writer gave up
            ok = receive(asio::buffer(chunk.data(), n));
        }
        reading_done_ = true;
        wake();
    }

    bool receive(asio::const_buffer bytes) {
        auto rv =
            nghttp2_session_mem_recv(session_.get(), static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        wake();  // settings acks, window updates, GOAWAY
        if (rv < 0) log().debug("HTTP/2 connection ends: {}", nghttp2_strerror(static_cast<int>(rv)));
        return rv >= 0;
    }

    // Writes whatever the session has to send, then sleeps until woken; ends once the reader
    // has ended and everything queued is out, or the session needs nothing more.
    asio::awaitable<void> write_loop() {
        std::string out;
        for (;;) {
            out.clear();
            const std::uint8_t* data = nullptr;
            ssize_t n = 0;
            while ((n = nghttp2_session_mem_send(session_.get(), &data)) > 0)
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (n < 0) {
                log().debug("HTTP/2 connection ends: {}", nghttp2_strerror(static_cast<int>(n)));
                break;
            }
            if (!out.empty()) {
                writing_since_ = Clock::now();
                watch(*writing_since_ + timeouts::reply_write);
                auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
                writing_since_.reset();
                if (ec) break;
                continue;
            }
            if (reading_done_ || !wants_io()) break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
        }
        boost::system::error_code ec;
        socket_.cancel(ec);  // ends a read that is still waiting
        finished_ = true;
        watch_.cancel();
    }

    void wake() { wake_.cancel(); }

    // Keeps the client to its time-outs: the first SETTINGS, each request, each write and
    // the idle connection. Sleeps until the nearest deadline; `watch` wakes it for a nearer one.
    asio::awaitable<void> watchdog() {
        while (!finished_) {
            const auto now = Clock::now();
            if ((!settings_received_ && now >= opened_ + timeouts::http2_settings) ||
                (writing_since_ && now >= *writing_since_ + timeouts::reply_write)) {
                log().debug("HTTP/2 connection ends: the client is too slow");
                boost::system::error_code ec;
                socket_.close(ec);  // ends the reader and the writer
                break;
            }
            // A request or reply too slow ends the connection, as over HTTP/1.1; so does an
            // idle connection. GOAWAY first, then the connection ends once it is sent.
            const bool slow = std::any_of(streams_.begin(), streams_.end(),
                                          [&](const auto& entry) { return now >= entry.second.deadline; });
            const bool idle = streams_.empty() && now >= idle_since_ + timeouts::http2_idle;
            if (!goaway_sent_ && (slow || idle)) {
                nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
                goaway_sent_ = true;
                wake();
            }
            watch_.expires_at(next_deadline());
            co_await watch_.async_wait(use_tuple);
        }
    }

    Clock::time_point next_deadline() const {
        auto next = Clock::time_point::max();
        if (!settings_received_) next = opened_ + timeouts::http2_settings;
        if (writing_since_) next = std::min(next, *writing_since_ + timeouts::reply_write);
        if (goaway_sent_) return next;
        for (const auto& [id, stream] : streams_) next = std::min(next, stream.deadline);
        if (streams_.empty()) next = std::min(next, idle_since_ + timeouts::http2_idle);
        return next;
    }

    // A deadline has come up; wakes the watchdog if it sleeps past it.
    void watch(Clock::time_point deadline) {
        if (deadline < watch_.expiry()) watch_.cancel();
    }

    bool wants_io() const {
        return nghttp2_session_want_read(session_.get()) != 0 || nghttp2_session_want_write(session_.get()) != 0;
    }

    // Routes the request on the connection's strand; the reply is dropped if the connection
    // or the stream has gone by the time it is ready.
    static asio::awaitable<void> handle_request(std::weak_ptr<Http2Connection> connection, const RouteTree& routes,
                                                std::optional<tcp::endpoint> peer, std::int32_t stream_id,
                                                RequestData data) {
        Outcome outcome = co_await routes.handle(Request{data.method, data.path, peer, data.headers});
        if (auto self = connection.lock()) self->respond(stream_id, std::move(outcome));
    }

    void dispatch(std::int32_t stream_id, Stream& stream) {
        stream.dispatched = true;
        stream.deadline = Clock::time_point::max();
        // A connection whose client is being answered is not one that waits for it.
        if (serving_++ == 0) waiting_.reset();
        stream.head = stream.request.method == "HEAD";
        asio::co_spawn(socket_.get_executor(),
                       handle_request(weak_from_this(), routes_, peer_, stream_id, std::move(stream.request)),
                       asio::detached);
    }

    void respond(std::int32_t stream_id, Outcome outcome) {
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;  // the client reset the stream meanwhile
        Stream& stream = it->second;
        // WebSocket over HTTP/2 is not offered, so an upgrade cannot be completed here.
        Reply reply = std::holds_alternative<Reply>(outcome) ? std::get<Reply>(std::move(outcome)) : Reply{400, {}, {}};

        std::vector<std::pair<std::string, std::string>> fields;
        fields.reserve(reply.headers.size() + 2);
        fields.emplace_back(":status", std::to_string(reply.status));
        for (auto& [name, value] : reply.headers) fields.emplace_back(boost::algorithm::to_lower_copy(name), value);
        fields.emplace_back("content-length", std::to_string(reply.body.size()));
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields)
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});

        stream.body = std::move(reply.body);
        stream.deadline = Clock::now() + timeouts::reply_write;
        watch(stream.deadline);
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &read_body;
        const bool with_data = !stream.head && !stream.body.empty();
        // nghttp2 copies the fields; the body stays in the stream until it closes.
        nghttp2_submit_response(session_.get(), stream_id, nva.data(), nva.size(), with_data ? &provider : nullptr);
        wake();
    }

    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    static bool is_request_headers(const nghttp2_frame* frame) {
        return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        auto& connection = self(user_data);
        auto [it, added] = connection.streams_.try_emplace(frame->hd.stream_id);
        if (added) {
            it->second.deadline = Clock::now() + timeouts::request_head;
            connection.watch(it->second.deadline);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size, std::uint8_t,
                         void* user_data) {
        if (!is_request_headers(frame)) return 0;  // trailers play no part
        auto& streams = self(user_data).streams_;
        auto it = streams.find(frame->hd.stream_id);
        if (it == streams.end()) return 0;
        Stream& stream = it->second;
        stream.header_bytes += name_size + value_size + 32;
        if (stream.header_bytes > max_header_list_size) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets it

        std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
        std::string value(reinterpret_cast<const char*>(value_data), value_size);
        RequestData& request = stream.request;
        if (name == ":method")
            request.method = std::move(value);
        else if (name == ":path")
            request.path = std::move(value);
        else if (name == ":authority")
            request.headers.authority = std::move(value);
        else if (!name.starts_with(':'))
            request.headers.fields.emplace_back(name, std::move(value));
        return 0;
    }

    // A request is complete once its stream ends; its body, if any, was discarded.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
            connection.settings_received_ = true;
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = connection.streams_.find(frame->hd.stream_id);
        if (it == connection.streams_.end()) return 0;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            connection.dispatch(it->first, it->second);
        } else if (frame->hd.type == NGHTTP2_HEADERS) {
            it->second.deadline = Clock::now() + timeouts::request_body;  // the head is complete
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& connection = self(user_data);
        auto it = connection.streams_.find(stream_id);
        if (it == connection.streams_.end()) return 0;
        const auto now = Clock::now();
        if (it->second.dispatched && --connection.serving_ == 0)
            connection.waiting_.emplace(connection.idle_.enter(connection.socket_, now));
        connection.streams_.erase(it);
        if (connection.streams_.empty()) {
            connection.idle_since_ = now;
            connection.watch(now + timeouts::http2_idle);
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream.body.size() - stream.sent);
        std::memcpy(buf, stream.body.data() + stream.sent, n);
        stream.sent += n;
        if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    tcp::socket socket_;
    const RouteTree& routes_;
    std::optional<tcp::endpoint> peer_;
    asio::steady_timer wake_;  // the writer sleeps on it; cancelling it wakes the writer
    bool reading_done_ = false;
    IdleConnections& idle_;
    const Clock::time_point opened_;
    bool settings_received_ = false;
    Clock::time_point idle_since_;  // when the last stream closed
    std::optional<Clock::time_point> writing_since_;
    bool goaway_sent_ = false;
    std::size_t serving_ = 0;                          // streams being answered
    std::optional<IdleConnections::Waiting> waiting_;  // while no stream is being answered
    asio::steady_timer watch_;                         // the watchdog sleeps on it
    bool finished_ = false;
    std::unordered_map<std::int32_t, Stream> streams_;
    // Declared after the streams so that it goes first: no callback outlives them.
    SessionPtr session_;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, boost::beast::flat_buffer received, const RouteTree& routes,
                                  IdleConnections& idle, std::chrono::steady_clock::time_point opened,
                                  std::optional<tcp::endpoint> peer) {
    log().debug("serving HTTP/2");
    auto connection = std::make_shared<Http2Connection>(std::move(socket), routes, idle, opened, peer);
    co_await connection->run(std::move(received));
}

}  // namespace korvel::web
