// Arbitrary bytes as Host and Origin values: the request-target parser, the guards and
// add_origin must never crash, never read outside the value, and always either pass or
// refuse with a WebError or a header refusal for their own header.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "logging/logging.hpp"
#include "web/guards.hpp"
#include "web/uri_reference.hpp"

namespace {

using korvel::web::Refusal;

// A heap copy of exactly `text.size()` bytes, so that a read one past the end is caught.
class ExactCopy {
public:
    explicit ExactCopy(const std::string& text) : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
        std::copy(text.begin(), text.end(), bytes_.get());
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

void require(bool condition) {
    if (!condition) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_parse(std::string_view text) {
    auto uri = korvel::web::parse_uri_reference(text);
    if (!uri) return;
    if (uri->scheme) require(within(*uri->scheme, text) && !uri->scheme->empty());
    if (uri->host) require(within(*uri->host, text) && !uri->host->empty());
}

// Passed, or refused with a WebError or an invalid header named `header`.
void require_guard_outcome(const boost::system::result<void, Refusal>& result, std::string_view header) {
    if (result) return;
    const auto& refusal = result.error();
    if (std::holds_alternative<korvel::error::WebError>(refusal)) return;
    const auto* invalid = std::get_if<korvel::web::InvalidHeader>(&refusal);
    require(invalid != nullptr && invalid->name == header);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Millions of refusals a minute would flood standard error and slow the search.
    logging::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const ExactCopy host(input.ConsumeRandomLengthString());
    const ExactCopy origin(input.ConsumeRemainingBytesAsString());

    check_parse(host.view());
    check_parse(origin.view());
    require_guard_outcome(korvel::web::host_guard(host.view()), "host");
    require_guard_outcome(korvel::web::origin_guard(origin.view()), "origin");

    korvel::http::Reply reply;
    korvel::web::add_origin(reply, origin.view());
    require(!reply.headers.empty() && reply.headers.back() == std::pair<std::string, std::string>{"Vary", "Origin"});
    for (const auto& [name, value] : reply.headers)
        require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    return 0;
}
