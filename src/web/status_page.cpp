/*
 * Builds the bridge's status page as an HTTP 200 reply from a fixed HTML template. status_page
 * copies the template, fills in the version and the listening address, each passed through
 * html_escape first, and moves the finished text into the reply.
 */
#include "web/status_page.hpp"

namespace korvel::web {
namespace {

constexpr std::string_view kTemplate =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "  <head></head>\n"
    "  <body>\n"
    "    <pre>\n"
    "KorvelBridge v{{ version }}\n"
    "    GET /api/info\n"
    "    GET /api/v1/devices\n"
    " GET/WS /api/v1/socket/:socket\n"
    "    </pre>\n"
    "    <hr />\n"
    "    <pre id=\"api\"></pre>\n"
    "    <script>\n"
    "<!--\n"
    "fetch(\"http://{{ addr }}/api/info\")\n"
    "  .then((response) => response.json())\n"
    "  .then((json) => {document.getElementById(\"api\").innerHTML = \"api version = \" + json.version})\n"
    "-->\n"
    "    </script>\n"
    "  </body>\n"
    "</html>\n";

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
}

}  // namespace

// One pass over the input, so the ampersands it writes are not escaped again: a&b becomes a&amp;b.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            case '/': out += "&#x2F;"; break;
            default: out += c;
        }
    }
    return out;
}

http::Reply status_page(std::string_view addr) {
    std::string page(kTemplate);
    replace_all(page, "{{ version }}", html_escape(kVersion));
    replace_all(page, "{{ addr }}", html_escape(addr));
    return http::Reply::with_body(200, "text/html; charset=utf-8", std::move(page));
}

}  // namespace korvel::web
