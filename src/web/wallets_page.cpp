#include "web/wallets_page.hpp"

#include "web/assets.hpp"

namespace korvel::web {
namespace {

// Asked for anew after an upgrade of the bridge, so that the page and its library match.
http::Reply asset(std::string_view content_type, std::string_view body) {
    auto reply = http::Reply::with_body(200, content_type, std::string(body));
    reply.headers.emplace_back("Cache-Control", "no-cache");
    return reply;
}

}  // namespace

http::Reply wallets_page() { return asset("text/html; charset=utf-8", assets::wallets_page); }

http::Reply client_library() { return asset("text/javascript; charset=utf-8", assets::client_library); }

}  // namespace korvel::web
