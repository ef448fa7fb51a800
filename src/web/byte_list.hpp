#pragma once
// Bytes as the traffic records show them: "[1, 2, 255]". Whole messages are logged at
// debug, up to 64 KiB each, so this renders from a table instead of formatting each
// number.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace korvel::web {

struct ByteList {
    std::span<const std::uint8_t> bytes;
};

}  // namespace korvel::web

template <>
struct fmt::formatter<korvel::web::ByteList> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const korvel::web::ByteList& list, FormatContext& ctx) const {
        static constexpr auto decimal = [] {
            std::array<std::array<char, 4>, 256> table{};  // digits, then their count
            for (unsigned v = 0; v < 256; ++v) {
                auto& t = table[v];
                if (v >= 100) {
                    t = {char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10), 3};
                } else if (v >= 10) {
                    t = {char('0' + v / 10), char('0' + v % 10), 0, 2};
                } else {
                    t = {char('0' + v), 0, 0, 1};
                }
            }
            return table;
        }();
        // Rendered in chunks and appended whole: fmt appends a string view with one copy,
        // while writing through the output iterator costs a call per character.
        std::array<char, 4096> chunk;
        char* at = chunk.data();
        auto out = ctx.out();
        auto flush = [&] {
            out = fmt::format_to(out, "{}", std::string_view(chunk.data(), std::size_t(at - chunk.data())));
            at = chunk.data();
        };
        *at++ = '[';
        for (std::size_t i = 0; i < list.bytes.size(); ++i) {
            if (chunk.data() + chunk.size() - at < 6) flush();  // ", " and a table entry
            if (i != 0) {
                *at++ = ',';
                *at++ = ' ';
            }
            const auto& t = decimal[list.bytes[i]];
            std::memcpy(at, t.data(), t.size());  // whole entry; only its digits are kept
            at += t[3];
        }
        *at++ = ']';
        flush();
        return out;
    }
};
