#pragma once
// One accepted connection: tells HTTP/1.1 from HTTP/2 by its first bytes and serves it in
// the protocol its client speaks, until either side ends it.
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/admission.hpp"
#include "http/deadlines.hpp"
#include "http/handler.hpp"

namespace korvel::http {

// What either protocol serves a connection with.
struct Connection {
    Connection(boost::asio::ip::tcp::socket accepted, Admission::Ticket ticket);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // A connection that was shed is reset rather than closed: it leaves no TIME_WAIT behind,
    // of which a flood of clients that come back at once would soon make so many that a new
    // client's handshake could meet one and be dropped.
    ~Connection();

    boost::asio::ip::tcp::socket socket;
    std::optional<boost::asio::ip::tcp::endpoint> peer;  // none when the system cannot tell
    Clock::time_point opened;
    boost::beast::flat_buffer buffer;  // read from the socket and not used yet
    Admission::Ticket ticket;
    Deadlines clock;
};

// Ends when either side does; cancelled (shed, or at the program's end), at its next wait.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Handler& handler,
                                              Admission::Ticket ticket);

}  // namespace korvel::http
