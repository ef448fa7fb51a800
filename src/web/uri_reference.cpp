#include "web/uri_reference.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

namespace korvel::web {
namespace {

// The host as sent, percent-escapes included: "local%68ost" is not "localhost".
std::optional<std::string_view> non_empty(std::string_view host) {
    return host.empty() ? std::nullopt : std::optional(host);
}

}  // namespace

std::optional<UriReference> parse_uri_reference(std::string_view text) {
    namespace urls = boost::urls;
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

}  // namespace korvel::web
