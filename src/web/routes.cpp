#include "web/routes.hpp"

#include <array>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "http/address_text.hpp"
#include "web/endpoints.hpp"
#include "web/guards.hpp"
#include "web/refusal.hpp"
#include "web/status_page.hpp"
#include "web/wallets_page.hpp"
#include "web/ws_relay.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {
namespace {

using Check = boost::system::result<void, Refusal>;

// The request path split at "/", without the leading "/" and the query.
std::vector<std::string_view> path_segments(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target.starts_with('/')) target.remove_prefix(1);
    std::vector<std::string_view> segments;
    if (target.empty()) return segments;
    for (;;) {
        auto slash = target.find('/');
        segments.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        target.remove_prefix(slash + 1);
    }
}

Check method_get(const http::Request& r) {
    if (r.method == "GET") return {};
    return WrongMethod{};
}

// The path is exactly `expected`, plus one more non-empty segment when `with_param`.
Check path_is(const std::vector<std::string_view>& segments, std::initializer_list<std::string_view> expected,
              bool with_param = false) {
    if (segments.size() != expected.size() + (with_param ? 1 : 0)) return NotFound{};
    if (!std::equal(expected.begin(), expected.end(), segments.begin())) return NotFound{};
    if (with_param && segments.back().empty()) return NotFound{};
    return {};
}

bool lists_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::algorithm::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The WebSocket handshake headers, in the order they are checked.
Check websocket_handshake(const http::Request& r) {
    auto connection = r.headers.get("connection");
    if (!connection) return MissingHeader{"connection"};
    if (!lists_token(*connection, "upgrade")) return ConnectionWithoutUpgrade{};
    auto upgrade = r.headers.get("upgrade");
    if (!upgrade) return MissingHeader{"upgrade"};
    if (!boost::algorithm::iequals(*upgrade, "websocket")) return InvalidHeader{"upgrade"};
    auto version = r.headers.get("sec-websocket-version");
    if (!version) return MissingHeader{"sec-websocket-version"};
    if (*version != "13") return InvalidHeader{"sec-websocket-version"};
    if (!r.headers.get("sec-websocket-key")) return MissingHeader{"sec-websocket-key"};
    return {};
}

// The value of a header that decides who may use the bridge. Named twice, one value
// could pass the guard while the other reaches the page, so that is invalid.
boost::system::result<std::optional<std::string_view>, Refusal> sole(const http::RequestHeaders& headers,
                                                                     std::string_view name) {
    if (headers.repeated(name)) return InvalidHeader{std::string(name)};
    return headers.get(name);
}

// Runs checks left to right; the first refusal is the route's. Each result is returned as
// it is made, never assigned: GCC 12 takes a refusal moved into an earlier result for one
// that may be uninitialised (-Wmaybe-uninitialized).
template <class First, class... Rest>
Check all_of(First&& first, Rest&&... rest) {
    auto result = first();
    if constexpr (sizeof...(rest) > 0) {
        if (result) return all_of(std::forward<Rest>(rest)...);
    }
    return result;
}

}  // namespace

RouteTree RouteTree::create(usb::Directory& directory, boost::asio::ip::tcp::endpoint addr,
                            http::StreamPlaces& streams) {
    return RouteTree(directory, http::address_text(addr), streams);
}

boost::asio::awaitable<http::Answer> RouteTree::handle(const http::Request& request) const {
    if (auto r = peer_guard(request.peer); !r) co_return handle_rejection(r.error());
    const auto host = sole(request.headers, "host");
    if (!host) co_return handle_rejection(host.error());
    if (auto r = host_guard(*host); !r) co_return handle_rejection(r.error());

    const auto segments = path_segments(request.target);
    const auto origin = sole(request.headers, "origin");
    const auto get = [&] { return method_get(request); };
    const auto origin_allowed = [&] { return origin ? origin_guard(*origin) : Check(origin.error()); };
    std::vector<Refusal> refusals;

    // 1: the wallet's WebSocket.
    if (auto r = all_of(
            get, [&] { return path_is(segments, {"api", "v1", "socket"}, true); }, origin_allowed,
            [&] { return websocket_handshake(request); });
        !r)
        refusals.push_back(r.error());
    else
        co_return http::Takeover{take_wallet(std::string(segments.back()))};

    // 2: the device list.
    if (auto r = all_of(get, [&] { return path_is(segments, {"api", "v1", "devices"}); }, origin_allowed); !r) {
        refusals.push_back(r.error());
    } else {
        auto reply = list_devices(directory_);
        add_origin(reply, *origin);
        co_return reply;
    }

    // 3: the device list as it changes.
    if (auto r = all_of(get, [&] { return path_is(segments, {"api", "v1", "events"}); }, origin_allowed); !r) {
        refusals.push_back(r.error());
    } else {
        auto answer = open_events();
        // The refusal too, whose Retry-After tells a page when to come back.
        auto* streamed = std::get_if<http::Streamed>(&answer);
        add_origin(streamed ? streamed->head : std::get<http::Reply>(answer), *origin);
        co_return answer;
    }

    // 4: the status page, for any method and any origin.
    if (segments.empty()) co_return status_page(addr_);
    refusals.emplace_back(NotFound{});

    // 5: the wallets page and the library it runs on, for any origin as the status page.
    if (auto r = all_of(get, [&] { return path_is(segments, {"wallets"}); }); !r)
        refusals.push_back(r.error());
    else
        co_return wallets_page();
    if (auto r = all_of(get, [&] { return path_is(segments, {"korvel-bridge.js"}); }); !r)
        refusals.push_back(r.error());
    else
        co_return client_library();

    // 6: the bridge's version.
    if (auto r = all_of(get, [&] { return path_is(segments, {"api", "info"}); }, origin_allowed); !r) {
        refusals.push_back(r.error());
    } else {
        auto reply = show_info();
        add_origin(reply, *origin);
        co_return reply;
    }

    co_return handle_rejection(combine(refusals));
}

http::Answer RouteTree::open_events() const {
    auto place = streams_.open();
    if (!place) return handle_rejection(TooManyStreams{});
    http::Reply head{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}, {}};
    return http::Streamed{std::move(head), event_stream(directory_, directory_.interest(), std::move(*place))};
}

boost::asio::awaitable<http::Taken> RouteTree::take_wallet(std::string segment) const {
    auto upgrade = co_await ws_upgrade(segment, directory_);
    if (!upgrade) co_return handle_rejection(upgrade.error());
    co_return relay(std::move(*upgrade));
}

}  // namespace korvel::web
