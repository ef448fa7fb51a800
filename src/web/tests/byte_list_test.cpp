#include "web/byte_list.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace korvel::web {
namespace {

TEST(ByteList, RendersLikeARangeOfNumbers) {
    EXPECT_EQ(fmt::format("{}", ByteList{}), "[]");

    std::vector<std::uint8_t> every(256);
    std::iota(every.begin(), every.end(), 0);
    // fmt's own range rendering is the reference: the records keep their old shape.
    EXPECT_EQ(fmt::format("{}", ByteList{every}), fmt::format("{}", every));
    EXPECT_EQ(fmt::format("x{}y", ByteList{std::span(every).subspan(9, 2)}), "x[9, 10]y");
}

}  // namespace
}  // namespace korvel::web
