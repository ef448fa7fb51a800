// The request-target grammar written out by hand, as the bridge parsed it before it used
// Boost.URL: the reference that uri_reference_fuzz holds the Boost.URL parser to.
#include "uri_reference_oracle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace oracle {
namespace {

// Character classes of RFC 3986 section 2; the <cctype> functions depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_reg_name_char(char c) { return is_unreserved(c) || is_sub_delim(c); }
bool is_userinfo_char(char c) { return is_reg_name_char(c) || c == ':'; }
bool is_pchar(char c) { return is_reg_name_char(c) || c == ':' || c == '@'; }
bool is_path_char(char c) { return is_pchar(c) || c == '/'; }
bool is_query_char(char c) { return is_path_char(c) || c == '?'; }

// Whether every character of `text` is in `allowed` or starts a "%" HEXDIG HEXDIG triplet.
template <typename Allowed>
bool all_encoded(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%') {
            if (text.size() - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 3;
        } else if (allowed(text[i])) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// path-abempty [ "?" query ]; `text` is empty or starts with "/" or "?".
bool is_path_and_query(std::string_view text) {
    auto question = text.find('?');
    if (question == std::string_view::npos) return all_encoded(text, is_path_char);
    return all_encoded(text.substr(0, question), is_path_char) && all_encoded(text.substr(question + 1), is_query_char);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
    return !text.empty() && is_alpha(text.front()) && std::all_of(text.begin(), text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipvfuture(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
    auto dot = text.find('.', 1);
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) return false;
    return std::all_of(text.begin() + 1, text.begin() + dot, is_hex) &&
           std::all_of(text.begin() + dot + 1, text.end(), is_userinfo_char);
}

// IPv6address of RFC 3986, which is the text form that inet_pton reads (no zone).
bool is_ipv6(std::string_view text) {
    // inet_pton stops at a NUL: "[::\0junk]" was once taken for "[::]".
    if (text.find('\0') != std::string_view::npos) return false;
    in6_addr address;
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ]; yields the host, possibly empty.
std::optional<std::string_view> parse_authority(std::string_view text) {
    if (auto at = text.find('@'); at != std::string_view::npos) {
        if (!all_encoded(text.substr(0, at), is_userinfo_char)) return std::nullopt;
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;  // empty, or ":" and the port
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto literal = text.substr(1, close - 1);
        if (!is_ipv6(literal) && !is_ipvfuture(literal)) return std::nullopt;
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        auto colon = std::min(text.find(':'), text.size());
        host = text.substr(0, colon);
        if (!all_encoded(host, is_reg_name_char)) return std::nullopt;
        rest = text.substr(colon);
    }
    // port = *DIGIT, so "localhost:" is a host with an empty port.
    if (!rest.empty() && (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), is_digit)))
        return std::nullopt;
    return host;
}

std::optional<std::string_view> non_empty(std::string_view host) {
    return host.empty() ? std::nullopt : std::optional(host);
}

}  // namespace

std::optional<korvel::web::UriReference> parse_uri_reference(std::string_view text) {
    if (text == "*") return korvel::web::UriReference{};
    if (text.starts_with('/')) {
        if (!is_path_and_query(text)) return std::nullopt;
        return korvel::web::UriReference{};
    }
    // A scheme followed by "://" makes the absolute form; otherwise a colon separates a
    // port, so "localhost:8178" is a host and a port, not the scheme "localhost".
    if (auto separator = text.find("://");
        separator != std::string_view::npos && is_scheme(text.substr(0, separator))) {
        auto after = text.substr(separator + 3);
        auto authority_end = std::min(after.find_first_of("/?"), after.size());
        auto host = parse_authority(after.substr(0, authority_end));
        if (!host || !is_path_and_query(after.substr(authority_end))) return std::nullopt;
        return korvel::web::UriReference{text.substr(0, separator), non_empty(*host)};
    }
    auto host = parse_authority(text);
    if (!host || host->empty()) return std::nullopt;
    return korvel::web::UriReference{std::nullopt, host};
}

}  // namespace oracle
