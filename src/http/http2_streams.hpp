#pragma once
// An HTTP/2 session apart from its socket and its clock: nghttp2's callbacks, the table of
// open streams and their replies. The connection feeds it what the client sends, sends what
// it has to say, and sets its clock from what it waits for.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/deadlines.hpp"
#include "http/handler.hpp"
#include "sync/notify.hpp"
#include "sync/task_group.hpp"

struct nghttp2_session;

namespace korvel::http {

class Http2Streams : public std::enable_shared_from_this<Http2Streams> {
public:
    // Every stream is answered by `handler` in a task of `tasks`, on their executor; `answered`
    // runs once an answer is queued. `opened` is when the connection was accepted.
    Http2Streams(const Handler& handler, std::optional<boost::asio::ip::tcp::endpoint> peer, Clock::time_point opened,
                 sync::TaskGroup& tasks, std::function<void()> answered);
    Http2Streams(const Http2Streams&) = delete;
    Http2Streams& operator=(const Http2Streams&) = delete;
    ~Http2Streams();

    // Sets the session up and queues its SETTINGS; false when nghttp2 cannot.
    bool start();
    // Takes what the client sent; false once the session has failed (its GOAWAY queued).
    bool receive(boost::asio::const_buffer bytes);
    // Appends what the session has to send; false once it has failed.
    bool send(std::string& out);
    // Once the session neither reads nor writes, the connection is done.
    bool wants_io() const;
    // Queues GOAWAY; the session is done once it is sent.
    void terminate();
    // What the connection waits for: the earliest of what its client owes (the first SETTINGS,
    // a stream's head or body, taking a reply), else a stream being answered, else nothing
    // since its last stream closed.
    Wait waiting() const;

private:
    struct Callbacks;
    friend struct Callbacks;

    // Request headers as the handler reads them: `:authority` stands where Host stands.
    class Headers final : public RequestHeaders {
    public:
        std::optional<std::string_view> get(std::string_view lower_name) const override;
        bool repeated(std::string_view lower_name) const override;

        std::optional<std::string> authority;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    // What an answer owns, so that it never reaches into the stream table.
    struct Received {
        std::string method;
        std::string path;
        Headers headers;
    };

    struct Stream {
        Received request;
        Wait wait;  // head, then body, then serving, then reply (streaming between pieces)
        std::size_t header_bytes = 0;
        bool head = false;  // a reply to HEAD announces its body but carries none
        std::string body;   // the whole body, or a streamed reply's piece being sent
        std::size_t sent = 0;
        // A streamed reply's: told each time its piece has been taken; its end ends the pump.
        std::optional<sync::NotifySender> taken;
        bool complete = true;  // no piece of the body is still to come
    };

    // A streamed reply's body, and what tells it that its last piece has been taken.
    struct Pumped {
        std::unique_ptr<StreamedBody> body;
        sync::NotifyReceiver taken;
    };

    // Asks the handler, queues the reply, and for a streamed reply goes on to pump its body.
    static boost::asio::awaitable<void> answer(std::weak_ptr<Http2Streams> streams, const Handler& handler,
                                               std::optional<boost::asio::ip::tcp::endpoint> peer,
                                               std::int32_t stream_id, Received request);
    // Hands a streamed reply's pieces to its stream one at a time, until the body or the
    // stream ends.
    static boost::asio::awaitable<void> pump(std::weak_ptr<Http2Streams> streams, std::int32_t stream_id,
                                             Pumped pumped);
    void dispatch(std::int32_t stream_id, Stream& stream);
    // Queues the reply; a streamed one's body comes back to be pumped.
    std::optional<Pumped> respond(std::int32_t stream_id, Answer answer);
    // Queues a streamed reply's next piece (none: the body is complete).
    void push(std::int32_t stream_id, std::optional<std::string> piece);

    struct SessionDeleter {
        void operator()(nghttp2_session* session) const;
    };

    const Handler& handler_;
    const std::optional<boost::asio::ip::tcp::endpoint> peer_;
    const Clock::time_point opened_;
    sync::TaskGroup& tasks_;
    std::function<void()> answered_;
    bool settings_received_ = false;
    Clock::time_point idle_since_;  // when the last stream closed
    std::unordered_map<std::int32_t, Stream> streams_;
    // Declared after the streams so that it goes first: no callback outlives them.
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

}  // namespace korvel::http
