#include "web/uri_reference.hpp"

#include <string>

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace korvel::web {
namespace {

namespace urls = boost::urls;

// The host as sent, percent-escapes included: "local%68ost" is not "localhost".
std::optional<std::string_view> non_empty(std::string_view host) {
    return host.empty() ? std::nullopt : std::optional(host);
}

std::optional<UriReference> read(std::string_view text) {
    if (text == "*") return UriReference{};
    if (text.starts_with('/')) {
        if (!urls::parse_origin_form(text)) return std::nullopt;
        return UriReference{};
    }
    // "localhost:8178" is also an absolute URI (the scheme "localhost" and the path "8178"):
    // only one with an authority is the absolute form, anything else is a host and a port.
    if (auto uri = urls::parse_absolute_uri(text); uri && uri->has_authority()) {
        // Boost.URL 1.81 reads "http://a:1b" as the port 1 and the path "b"; after an
        // authority the path is empty or starts with "/".
        if (!uri->encoded_path().empty() && !uri->encoded_path().starts_with('/')) return std::nullopt;
        return UriReference{uri->scheme(), non_empty(uri->encoded_host())};
    }
    auto authority = urls::parse_authority(text);
    if (!authority || authority->encoded_host().empty()) return std::nullopt;
    return UriReference{std::nullopt, authority->encoded_host()};
}

// Where the host would be if `text` were an authority or an absolute URI: after any user
// information, up to the port, the path or the query.
std::string_view host_span(std::string_view text) {
    auto host = text;
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
        host.remove_prefix(scheme_end + 3);
        host = host.substr(0, host.find_first_of("/?#"));
    }
    if (auto at = host.find('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.starts_with('[')) return host.substr(0, host.find(':'));
    auto close = host.find(']');
    return close == std::string_view::npos ? std::string_view{} : host.substr(0, close + 1);
}

// A host that Boost.URL 1.81 refuses although RFC 3986 allows it, and one that it reads in
// its place: a reg-name that begins like an IPv4 address ("127.0.0.1.nip.io" is taken for
// 127.0.0.1 followed by junk) stands in as a plain name, and an IPvFuture with a capital "V"
// ("[VAF.x]") with a small one.
std::optional<std::string> stand_in(std::string_view host) {
    if (host.starts_with("[V")) {
        std::string small(host);
        small[1] = 'v';
        auto literal = urls::parse_authority(small);
        if (!literal || literal->host_type() != urls::host_type::ipvfuture) return std::nullopt;
        return small;
    }
    static constexpr auto reg_name = urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars);
    if (host.empty() || !urls::grammar::parse(host, reg_name)) return std::nullopt;
    return "h";
}

}  // namespace

std::optional<UriReference> parse_uri_reference(std::string_view text) {
    if (auto reference = read(text)) return reference;
    const auto host = host_span(text);
    const auto replacement = stand_in(host);
    if (!replacement) return std::nullopt;
    const auto host_at = static_cast<std::size_t>(host.data() - text.data());
    std::string mended(text.substr(0, host_at));
    mended += *replacement;
    mended += text.substr(host_at + host.size());
    auto reference = read(mended);
    if (!reference) return std::nullopt;
    // The views point into `text`: the scheme starts both texts, and the host is the one sent.
    if (reference->scheme) reference->scheme = text.substr(0, reference->scheme->size());
    reference->host = host;
    return reference;
}

}  // namespace korvel::web
