/*
 * Decides from the peer address, Host and Origin whether a request may go on, and marks replies
 * for cross-origin reading. The guards share no state: each returns an empty result to pass, or a
 * Refusal. Host and Origin are parsed as URI references and judged by their parsed parts, not raw
 * text; Host must be loopback, while Origin may also be an allowed domain or browser extension.
 */
#include "web/guards.hpp"

#include <algorithm>
#include <string>

#include "http/address_text.hpp"
#include "web/allowed_domains.hpp"
#include "web/log.hpp"
#include "web/uri_reference.hpp"

namespace korvel::web {
namespace {

using GuardResult = boost::system::result<void, Refusal>;

GuardResult refuse(Refusal refusal) { return GuardResult(boost::system::in_place_error, std::move(refusal)); }

bool is_loopback(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// For the name example.com, "a.example.com" has '.' at index 13 - 11 - 1 = 1 and matches, while
// "badexample.com" has 'd' at index 2 and does not. The size test keeps that index from wrapping
// below zero.
bool matches(std::string_view host, const AllowedDomain& domain) {
    if (domain.match == DomainMatch::BareAndSubdomains && host == domain.name) return true;
    return host.size() > domain.name.size() && host.ends_with(domain.name) &&
           host[host.size() - domain.name.size() - 1] == '.';
}

bool is_allowed_web_host(std::string_view host) {
    return is_loopback_host(host) || std::any_of(ALLOWED_WEB_DOMAINS.begin(), ALLOWED_WEB_DOMAINS.end(),
                                                 [host](const AllowedDomain& d) { return matches(host, d); });
}

// field-value of RFC 9110: visible ASCII, blanks, tabs and obs-text; no CR, LF or NUL.
bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, obs-text bytes from 0x80 up are negative and would fail the 0x20
        // test without this cast.
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

}  // namespace

GuardResult peer_guard(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    log().debug("peer address: {}", peer ? http::address_text(*peer) : std::string("unknown"));
    if (!peer || !is_loopback(peer->address())) return refuse(error::WebError::NonLocalIp);
    log().info("Client connected: {}", http::address_text(*peer));
    return {};
}

GuardResult host_guard(std::optional<std::string_view> host_header) {
    if (!host_header) return refuse(MissingHeader{"host"});
    // The URI character set lies within visible ASCII, so this also refuses the bytes
    // that make no valid Host value.
    auto uri = parse_uri_reference(*host_header);
    if (!uri) return refuse(InvalidHeader{"host"});
    log().debug("Host: {}", *host_header);
    if (!uri->host) return refuse(error::WebError::InvalidVirtualHost);
    if (is_loopback_host(*uri->host)) return {};
    log().warn("Server tried to be accessed through non-supported host");
    return refuse(error::WebError::InvalidVirtualHost);
}

GuardResult origin_guard(std::optional<std::string_view> origin_header) {
    // Programs other than browsers usually send no Origin, and refusing them here would shut them
    // out.
    if (!origin_header) {
        log().debug("Origin: none");
        return {};
    }
    auto uri = parse_uri_reference(*origin_header);
    if (!uri) return refuse(InvalidHeader{"origin"});
    log().debug("Origin: {}", *origin_header);
    if (uri->scheme == "chrome-extension" || uri->scheme == "moz-extension") {
        log().debug("Allow Chrome/Firefox extension");
        return {};
    }
    // By URI syntax the opaque origin "null" is a relative path without a host, so it is refused
    // here.
    if (!uri->host) {
        log().warn("Not whitelisted origin tried to connect");
        return refuse(error::WebError::NonLocalIp);
    }
    if (is_allowed_web_host(*uri->host)) return {};
    log().warn("Not whitelisted origin tried to connect: {}", *uri->host);
    return refuse(error::WebError::NonLocalIp);
}

void add_origin(http::Reply& reply, std::optional<std::string_view> origin_header) {
    if (!origin_header) return;
    // Written out unchecked, a CR or LF here would let the request add its own headers.
    if (is_header_value(*origin_header))
        reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin_header));
    else
        log().error("Origin is no valid header value; Access-Control-Allow-Origin left out");
    // Added even when the value was rejected above, since the reply still depends on Origin and a
    // cache must not reuse it for another.
    reply.headers.emplace_back("Vary", "Origin");
}

}  // namespace korvel::web
