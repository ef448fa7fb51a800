/*
 * Writes a path with only ASCII letters, digits and "%", so that it fits into one URL segment, and
 * reads it back byte for byte.
 */
#include "web/percent_encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>

namespace korvel::web {

std::string percent_encode(std::string_view path) {
    return boost::urls::encode(path, boost::urls::grammar::alnum_chars);
}

std::string percent_decode(std::string_view segment) {
    // Boost.URL refuses a stray "%", which a page may well send; here it is kept.
    using boost::urls::grammar::hexdig_value;
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Both digits must lie inside the text: "%41" is decoded, while "trail%4" keeps its "%".
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int hi = hexdig_value(segment[i + 1]);
            const int lo = hexdig_value(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The digits are skipped and never read again, so "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(segment[i]);
    }
    return out;
}

}  // namespace korvel::web
