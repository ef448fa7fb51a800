// Arbitrary bytes as a page's side of a WebSocket, scanned for close codes at once and in
// pieces of sizes taken from the input: both scans must pass on the same bytes, changed in the
// same way, leave over no more than a frame head, and a second scan must change nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "web/close_code_guard.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Scans `stream` in pieces, each with what the scans before left over; returns how much went on.
std::size_t scan_in_pieces(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> sizes) {
    korvel::web::CloseCodeScan scan;
    std::size_t ready = 0;
    std::size_t filled = 0;
    for (std::size_t i = 0; filled < stream.size(); ++i) {
        const std::size_t piece = sizes.empty() ? 1 : 1 + sizes[i % sizes.size()] % 32;
        filled = std::min(filled + piece, stream.size());
        ready += scan.scan(std::span(stream).subspan(ready, filled - ready));
        check(filled - ready <= korvel::web::CloseCodeScan::kMostLeftOver);
    }
    return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t size_count = std::min<std::size_t>(data[0], size - 1) % 16;
    const std::span<const std::uint8_t> sizes(data + 1, size_count);
    // Owned copies, so that a read past the input's end is caught by the sanitizer.
    std::vector<std::uint8_t> at_once(data + 1 + size_count, data + size);
    std::vector<std::uint8_t> in_pieces = at_once;

    korvel::web::CloseCodeScan whole;
    const std::size_t ready = whole.scan(at_once);
    check(at_once.size() - ready <= korvel::web::CloseCodeScan::kMostLeftOver);
    check(scan_in_pieces(in_pieces, sizes) == ready);
    check(in_pieces == at_once);

    std::vector<std::uint8_t> again = at_once;
    korvel::web::CloseCodeScan second;
    check(second.scan(again) == ready);
    check(again == at_once);
    return 0;
}
