#include "http/http2_streams.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <nghttp2/nghttp2.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/log.hpp"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The header budget of one request, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it
// (name, value and 32 bytes per field); the same size as the HTTP/1.1 parser's limit.
constexpr std::size_t max_header_list_size = 8192;
constexpr std::uint32_t max_concurrent_streams = 100;

// Lets start() free the callback table on each of its return paths.
struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

// Trailers are HEADERS frames too, but of another category, so they neither open a stream nor add
// fields to one.
bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

// When a request carries both, `:authority` wins over a Host field. The view points into this
// object and lasts only as long as it does, unchanged.
std::optional<std::string_view> Http2Streams::Headers::get(std::string_view lower_name) const {
    if (lower_name == "host" && authority) return *authority;
    // HTTP/2 field names arrive in lower case; nghttp2 resets a stream that sends others.
    for (const auto& [name, value] : fields)
        if (name == lower_name) return value;
    return std::nullopt;
}

// An `:authority` and a Host field that agree name the host once.
bool Http2Streams::Headers::repeated(std::string_view lower_name) const {
    // With `:authority` a.example, a Host field of a.example is not counted, which gives 0 + 1 and
    // no repeat; a Host of b.example gives 1 + 1, a repeat. Without `:authority` no value equals
    // the empty optional, so two Host fields count as 2.
    auto named = std::count_if(fields.begin(), fields.end(), [&](const auto& f) {
        return f.first == lower_name && !(lower_name == "host" && f.second == authority);
    });
    return named + (lower_name == "host" && authority ? 1 : 0) > 1;
}

void Http2Streams::SessionDeleter::operator()(nghttp2_session* session) const { nghttp2_session_del(session); }

// nghttp2's callbacks, with the streams as their user data.
struct Http2Streams::Callbacks {
    // The pointer is the `this` that start() gave the session. The session is a member, so it
    // cannot call back into an object that has gone.
    static Http2Streams& self(void* user_data) { return *static_cast<Http2Streams*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        auto [it, added] = self(user_data).streams_.try_emplace(frame->hd.stream_id);
        // The clock of the head starts with its first frame and is not restarted by later ones, so
        // sending a head in small parts gains the client no time.
        if (added) it->second.wait = {Phase::head, Clock::now()};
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
        // A `:method` of GET counts 7 + 3 + 32 = 42. A total of exactly 8,192 still passes. Going
        // over it fails only this stream, and the connection carries on.
        stream.header_bytes += name_size + value_size + 32;
        if (stream.header_bytes > max_header_list_size) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets it

        std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
        std::string value(reinterpret_cast<const char*>(value_data), value_size);
        Received& request = stream.request;
        // Pseudo-headers not named here, such as `:scheme`, fall through every branch and are
        // dropped.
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
        auto& streams = self(user_data);
        // An ACK only answers our own SETTINGS. The client's own frame is what ends the wait that
        // waiting() counts from opened_.
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
            streams.settings_received_ = true;
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = streams.streams_.find(frame->hd.stream_id);
        if (it == streams.streams_.end()) return 0;
        // The end is checked first, so a request without a body goes straight from head to
        // serving, and trailers that end the stream dispatch it as well. DATA frames before the
        // end leave the wait alone: the time for the body runs from the end of the head.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            streams.dispatch(it->first, it->second);
        else if (frame->hd.type == NGHTTP2_HEADERS)
            it->second.wait = {Phase::body, Clock::now()};  // the head is complete
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& streams = self(user_data);
        // Erasing the entry also destroys its `taken` sender, which is how a pump learns that the
        // stream has gone. The idle time starts only when the last stream leaves.
        if (streams.streams_.erase(stream_id) != 0 && streams.streams_.empty()) streams.idle_since_ = Clock::now();
        return 0;
    }

    // Called by nghttp2 from within send(), for as much as frame size and flow control allow. A
    // client that stops taking data therefore leaves its stream in the reply phase, where its
    // clock runs.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        // A streamed reply between pieces: sending resumes with the next one.
        if (stream.sent == stream.body.size() && !stream.complete) return NGHTTP2_ERR_DEFERRED;
        // With a piece of 20,000 bytes and a length of 16,384, the first call copies 16,384 and
        // the second 3,616. That second call reports the piece as taken, and the next one defers
        // until push() resumes the stream. A complete body sets EOF with its last bytes instead.
        const std::size_t n = std::min(length, stream.body.size() - stream.sent);
        std::memcpy(buf, stream.body.data() + stream.sent, n);
        stream.sent += n;
        if (stream.sent == stream.body.size()) {
            if (stream.complete) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else {
                stream.wait = {Phase::streaming, Clock::now()};
                // `taken` is set here, since respond() fills it in wherever it clears `complete`.
                stream.taken->try_send();
            }
        }
        return static_cast<ssize_t>(n);
    }
};

Http2Streams::Http2Streams(const Handler& handler, std::optional<tcp::endpoint> peer, Clock::time_point opened,
                           sync::TaskGroup& tasks, std::function<void()> answered)
    : handler_(handler),
      peer_(peer),
      opened_(opened),
      tasks_(tasks),
      answered_(std::move(answered)),
      idle_since_(opened) {}

Http2Streams::~Http2Streams() = default;

bool Http2Streams::start() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return false;
    const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Callbacks::on_stream_close);

    nghttp2_session* session = nullptr;
    // nghttp2 copies the callback table into the session, so the table may be freed on return.
    if (nghttp2_session_server_new(&session, raw, this) != 0) return false;
    session_.reset(session);
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
    }};
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

bool Http2Streams::receive(asio::const_buffer bytes) {
    // The callbacks run inside this call. None of them pauses the session, so a result that is not
    // negative means the whole buffer was consumed.
    auto rv = nghttp2_session_mem_recv(session_.get(), static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) log().debug("HTTP/2 connection ends: {}", nghttp2_strerror(static_cast<int>(rv)));
    return rv >= 0;
}

bool Http2Streams::send(std::string& out) {
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    // `data` belongs to the session and is valid only until the next call, so each chunk is copied
    // out before asking for more.
    while ((n = nghttp2_session_mem_send(session_.get(), &data)) > 0)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (n < 0) log().debug("HTTP/2 connection ends: {}", nghttp2_strerror(static_cast<int>(n)));
    return n == 0;
}

bool Http2Streams::wants_io() const {
    return nghttp2_session_want_read(session_.get()) != 0 || nghttp2_session_want_write(session_.get()) != 0;
}

void Http2Streams::terminate() { nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR); }

// Anything the client owes outranks work in progress, so one slow handler does not stop the clock
// for another stream whose body is overdue.
Wait Http2Streams::waiting() const {
    std::optional<Wait> owed;
    if (!settings_received_) owed = Wait{Phase::head, opened_};
    std::optional<Phase> answering;  // serving, or streaming once no stream is served
    for (const auto& [id, stream] : streams_) {
        // Serving wins over streaming whatever order the table is walked in. The reply phase falls
        // to the other branch, as the client owes the taking of it.
        if (stream.wait.phase == Phase::serving || stream.wait.phase == Phase::streaming)
            answering = answering == Phase::serving ? Phase::serving : stream.wait.phase;
        else if (!owed || due(stream.wait) < due(*owed))
            owed = stream.wait;
    }
    if (owed) return *owed;
    // Starting from now on each call means that time the server spends on an answer is not counted
    // against the client.
    if (answering) return {*answering, Clock::now()};
    return {Phase::idle, idle_since_};
}

// Answers on the connection's executor; the answer is dropped if the connection or the
// stream has gone by the time it is ready.
asio::awaitable<void> Http2Streams::answer(std::weak_ptr<Http2Streams> streams, const Handler& handler,
                                           std::optional<tcp::endpoint> peer, std::int32_t stream_id,
                                           Received request) {
    Answer answer = co_await handler.handle(Request{request.method, request.path, peer, request.headers});
    std::optional<Pumped> pumped;
    if (auto self = streams.lock()) pumped = self->respond(stream_id, std::move(answer));
    if (pumped) co_await pump(std::move(streams), stream_id, std::move(*pumped));
}

void Http2Streams::dispatch(std::int32_t stream_id, Stream& stream) {
    stream.wait = {Phase::serving, Clock::now()};
    stream.head = stream.request.method == "HEAD";
    tasks_.spawn(answer(weak_from_this(), handler_, peer_, stream_id, std::move(stream.request)));
}

std::optional<Http2Streams::Pumped> Http2Streams::respond(std::int32_t stream_id, Answer answer) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return std::nullopt;  // the client reset the stream meanwhile
    Stream& stream = it->second;
    std::unique_ptr<StreamedBody> streamed;
    Reply reply;
    if (auto* streamed_answer = std::get_if<Streamed>(&answer)) {
        reply = std::move(streamed_answer->head);
        streamed = std::move(streamed_answer->body);
    } else if (auto* plain = std::get_if<Reply>(&answer)) {
        reply = std::move(*plain);
    } else {
        reply = Reply{400, {}, {}};  // WebSocket over HTTP/2 is not offered, so a takeover cannot be served here
    }

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.headers.size() + 2);
    fields.emplace_back(":status", std::to_string(reply.status));
    for (auto& [name, value] : reply.headers) fields.emplace_back(boost::algorithm::to_lower_copy(name), value);
    if (!streamed) fields.emplace_back("content-length", std::to_string(reply.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields)
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                 NGHTTP2_NV_FLAG_NONE});

    stream.body = std::move(reply.body);
    stream.wait = {Phase::reply, Clock::now()};
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Callbacks::read_body;
    const bool with_data = streamed || (!stream.head && !stream.body.empty());
    std::optional<Pumped> pumped;
    if (streamed) {
        auto [taken_tx, taken_rx] = sync::make_notify_channel();
        stream.taken.emplace(std::move(taken_tx));
        pumped.emplace(Pumped{std::move(streamed), std::move(taken_rx)});
        stream.complete = false;
        stream.body.clear();
        stream.wait = {Phase::streaming, Clock::now()};
    }
    // nghttp2 copies the fields; the body stays in the stream until it closes.
    nghttp2_submit_response(session_.get(), stream_id, nva.data(), nva.size(), with_data ? &provider : nullptr);
    answered_();
    return pumped;
}

// Runs on the connection's executor, holding the streams only while it hands a piece over.
// The stream's end, or the connection's, ends the wait for the next piece or for the last
// one to be taken, and with it the body.
asio::awaitable<void> Http2Streams::pump(std::weak_ptr<Http2Streams> streams, std::int32_t stream_id, Pumped pumped) {
    using asio::experimental::awaitable_operators::operator||;
    auto& body = pumped.body;
    auto& taken = pumped.taken;
    for (;;) {
        auto next = co_await (body->next() || taken.receive());
        if (next.index() != 0) co_return;  // nothing is taken between pieces: the stream is gone
        auto piece = std::move(std::get<0>(next));
        if (piece && piece->empty()) continue;  // nothing to take
        const bool complete = !piece;
        if (auto self = streams.lock()) self->push(stream_id, std::move(piece));
        if (complete || !co_await taken.receive()) co_return;
    }
}

void Http2Streams::push(std::int32_t stream_id, std::optional<std::string> piece) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    // The previous piece has been taken in full by now, since the pump waited for it, so its
    // buffer can be replaced.
    stream.sent = 0;
    stream.body = piece ? std::move(*piece) : std::string();
    // The closing call leaves an empty, complete body, from which read_body() returns 0 bytes and
    // EOF.
    stream.complete = !piece;
    stream.wait = {Phase::reply, Clock::now()};
    // The piece is stored before resuming, so a read that had not yet been deferred finds it as
    // well.
    nghttp2_session_resume_data(session_.get(), stream_id);
    answered_();
}

}  // namespace korvel::http
