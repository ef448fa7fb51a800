#pragma once
// The wallets page, which shows the wallets live, and the client library it loads.
#include "http/reply.hpp"

namespace korvel::web {

http::Reply wallets_page();
http::Reply client_library();

}  // namespace korvel::web
