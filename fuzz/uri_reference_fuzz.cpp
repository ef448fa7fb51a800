// The request-target parser against the grammar written out by hand that it replaced:
// both must accept the same texts and find the same scheme and host in them.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "uri_reference_oracle.hpp"
#include "web/uri_reference.hpp"

namespace {

bool same(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact heap copy, so that a read one past the end is caught.
    auto bytes = std::make_unique<char[]>(size);
    std::copy(data, data + size, bytes.get());
    const std::string_view text(bytes.get(), size);

    const auto parsed = korvel::web::parse_uri_reference(text);
    const auto expected = oracle::parse_uri_reference(text);
    if (parsed.has_value() != expected.has_value()) std::abort();
    if (parsed && (!same(parsed->scheme, expected->scheme) || !same(parsed->host, expected->host))) std::abort();
    return 0;
}
