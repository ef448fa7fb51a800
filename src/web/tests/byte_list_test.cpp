#include "web/byte_list.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace korvel::web {
namespace {

TEST(ByteList, RendersLikeARangeOfNumbers) {
    EXPECT_EQ(fmt::format("{}", ByteList{}), "[]");

    // Every value, thirty times over: long enough to cross the formatter's chunks. fmt's
    // own range rendering is the reference, so the records keep their shape.
    std::vector<std::uint8_t> every(256 * 30);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = std::uint8_t(i * 7);
    EXPECT_EQ(fmt::format("{}", ByteList{every}), fmt::format("{}", every));
    EXPECT_EQ(fmt::format("x{}y", ByteList{std::span(every).subspan(9, 2)}), "x[63, 70]y");
}

}  // namespace
}  // namespace korvel::web
