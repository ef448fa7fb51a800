#pragma once
// The seam between the server and what it serves: for every request the server asks the
// handler for an answer and acts on it. The handler knows no socket and no protocol; the
// server knows no route.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace korvel::http {

// A WebSocket upgrade request as the WebSocket layer reads it.
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// What an HTTP/1.1 connection becomes once a takeover succeeds: the session completes the
// upgrade of `request` and owns the socket from then on.
class Session {
public:
    virtual ~Session() = default;
    virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket, UpgradeRequest request) = 0;
};

// What a takeover yields: a reply after all, or the session the connection becomes.
using Taken = std::variant<Reply, std::unique_ptr<Session>>;

// An answer that may take long: the server awaits `taking` unless the client leaves first,
// which cancels it. Over HTTP/2, which offers no upgrade, it is refused unstarted.
struct Takeover {
    boost::asio::awaitable<Taken> taking;
};

// The body of a reply that goes on while its client stays. The server asks for the next piece
// only once the last one has been sent, so a client that reads slowly holds up its own body
// and nothing piles up for it.
class StreamedBody {
public:
    virtual ~StreamedBody() = default;
    // The next piece, as soon as there is one; none once the body is complete. Cancelled
    // when the client leaves.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// A reply sent in pieces: the status and headers of `head` (its body stays empty), then
// `body`'s pieces, chunked over HTTP/1.1 and as one stream's data over HTTP/2. Over HTTP/1.1
// the connection ends with it.
struct Streamed {
    Reply head;
    std::unique_ptr<StreamedBody> body;
};

using Answer = std::variant<Reply, Takeover, Streamed>;

class Handler {
public:
    // A takeover's work begins only once the server awaits it.
    virtual boost::asio::awaitable<Answer> handle(const Request& request) const = 0;

protected:
    ~Handler() = default;
};

}  // namespace korvel::http
