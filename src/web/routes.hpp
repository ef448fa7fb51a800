#pragma once
// The route tree: decides, for every request, which endpoint answers it, or which
// reply a refused request gets. Built once, read by every connection without a lock.
// Deciding touches no wallet: the socket route answers with a takeover, which takes the
// wallet only once the connection awaits it.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/stream_places.hpp"
#include "usb/directory.hpp"
#include "web/event_stream.hpp"

namespace korvel::web {

class RouteTree final : public http::Handler {
public:
    // `directory` outlives the tree and every answer it gives; `streams` gives out the event
    // streams' places and outlives the tree too.
    static RouteTree create(usb::Directory& directory, boost::asio::ip::tcp::endpoint addr,
                            http::StreamPlaces& streams);

    boost::asio::awaitable<http::Answer> handle(const http::Request& request) const override;

private:
    RouteTree(usb::Directory& directory, std::string addr, http::StreamPlaces& streams)
        : directory_(directory), streams_(streams), addr_(std::move(addr)) {}

    // The event stream's body, or the refusal's reply once every place is taken.
    http::Answer open_events() const;

    // The socket route's takeover: the wallet named by `segment` (still percent-encoded),
    // relayed to, or the refusal's reply.
    boost::asio::awaitable<http::Taken> take_wallet(std::string segment) const;

    usb::Directory& directory_;
    // Each open stream holds a connection and a registry waiter for as long as its page stays,
    // so the server's admission gives out the places.
    http::StreamPlaces& streams_;
    std::string addr_;
};

}  // namespace korvel::web
