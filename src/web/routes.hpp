#pragma once
// The route tree: decides, for every request, which endpoint answers it, or which
// reply a refused request gets. Built once, read by every connection without a lock.
// Deciding touches no wallet: a socket request is only named, and the connection that
// can upgrade it takes the wallet through `upgrade` afterwards.
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"
#include "web/reply.hpp"
#include "web/request.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {

// A request that passed every check of the socket route.
struct SocketRequest {
    std::string segment;  // the wallet's path as sent, still percent-encoded
};

// A reply to send, or a socket request to upgrade.
using Outcome = std::variant<Reply, SocketRequest>;

class RouteTree {
public:
    static RouteTree create(usb::UsbDevices devices, sync::NotifySender notifier, boost::asio::ip::tcp::endpoint addr);

    // The device list is the one reply that waits: for the registry's lock.
    boost::asio::awaitable<Outcome> handle(const Request& request) const;

    // The socket route's action (`ws_upgrade`): takes the wallet named by a socket
    // request's segment for the calling connection, or refuses.
    boost::asio::awaitable<boost::system::result<Upgrade, Refusal>> upgrade(std::string_view segment) const;

private:
    RouteTree(usb::UsbDevices devices, sync::NotifySender notifier, std::string addr)
        : devices_(std::move(devices)),
          list_notifier_(notifier),
          socket_notifier_(std::move(notifier)),
          addr_(std::move(addr)) {}

    usb::UsbDevices devices_;
    // One notify handle per route, shared by its requests: a handle queues at most one
    // wake-up beyond the channel's buffer, so a burst of requests cannot queue a polling
    // run each. Sending through a handle is thread-safe.
    mutable sync::NotifySender list_notifier_;
    mutable sync::NotifySender socket_notifier_;
    std::string addr_;
};

}  // namespace korvel::web
