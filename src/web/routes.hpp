#pragma once
// The route tree: decides, for every request, which endpoint answers it, or which
// reply a refused request gets. Built once, read by every connection without a lock.
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sync/notify.hpp"
#include "usb/usb_devices.hpp"
#include "web/reply.hpp"
#include "web/request.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {

// A reply to send, or a WebSocket upgrade to complete.
using Outcome = std::variant<Reply, Upgrade>;

class RouteTree {
public:
    static RouteTree create(usb::UsbDevices devices, sync::NotifySender notifier, boost::asio::ip::tcp::endpoint addr);

    boost::asio::awaitable<Outcome> handle(const Request& request) const;

private:
    RouteTree(usb::UsbDevices devices, sync::NotifySender notifier, std::string addr)
        : devices_(std::move(devices)), list_notifier_(notifier), socket_notifier_(std::move(notifier)),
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
