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
#include "sync/notify.hpp"
#include "usb/presence_watch.hpp"
#include "usb/usb_devices.hpp"
#include "web/event_stream.hpp"

namespace korvel::web {

class RouteTree final : public http::Handler {
public:
    // `watches` are the presence detector's: an open event stream holds one, and a place of
    // `streams`, which must outlive the tree.
    static RouteTree create(usb::UsbDevices devices, sync::NotifySender notifier, usb::PresenceWatches watches,
                            boost::asio::ip::tcp::endpoint addr, http::StreamPlaces& streams);

    // The device list is the one reply that waits: for the registry's lock.
    boost::asio::awaitable<http::Answer> handle(const http::Request& request) const override;

private:
    RouteTree(usb::UsbDevices devices, sync::NotifySender notifier, usb::PresenceWatches watches, std::string addr,
              http::StreamPlaces& streams)
        : devices_(std::move(devices)),
          list_notifier_(notifier),
          socket_notifier_(std::move(notifier)),
          watches_(std::move(watches)),
          streams_(streams),
          addr_(std::move(addr)) {}

    // The event stream's body, or the refusal's reply once every place is taken.
    http::Answer open_events() const;

    // The socket route's takeover: the wallet named by `segment` (still percent-encoded),
    // relayed to, or the refusal's reply.
    boost::asio::awaitable<http::Taken> take_wallet(std::string segment) const;

    usb::UsbDevices devices_;
    // One notify handle per route, shared by its requests: a handle queues at most one
    // wake-up beyond the channel's buffer, so a burst of requests cannot queue a polling
    // run each. Sending through a handle is thread-safe.
    mutable sync::NotifySender list_notifier_;
    mutable sync::NotifySender socket_notifier_;
    usb::PresenceWatches watches_;
    // Each open stream holds a connection and a registry waiter for as long as its page stays,
    // so the server's admission gives out the places.
    http::StreamPlaces& streams_;
    std::string addr_;
};

}  // namespace korvel::web
