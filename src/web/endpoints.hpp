#pragma once
// The two JSON endpoints. Their replies get cross-origin headers from the route tree.
#include "http/reply.hpp"
#include "usb/directory.hpp"

namespace korvel::web {

http::Reply show_info();

// What the directory holds now; the page's interest wakes a polling detector first.
http::Reply list_devices(usb::Directory& directory);

}  // namespace korvel::web
