#pragma once
// A protocol-neutral HTTP reply: the handler produces it, the HTTP/1.1 and HTTP/2
// connections write it in their own framing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::http {

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, content type included
    std::string body;

    static Reply with_body(unsigned status, std::string_view content_type, std::string body) {
        return Reply{status, {{"Content-Type", std::string(content_type)}}, std::move(body)};
    }
    std::optional<std::string_view> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

}  // namespace korvel::http
