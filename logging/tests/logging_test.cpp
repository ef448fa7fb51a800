/*
 * Checks how filter text turns into levels for targets, and how a formatted record looks. The
 * filter tests call parse() and level_for() directly and the format test uses a logger of its own,
 * so none of them touches the shared registry.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace {
using spdlog::level::level_enum;
namespace lv = spdlog::level;

struct FilterCase {
    const char* filter;
    const char* target;
    level_enum expected;
};

// Found by GoogleTest through the argument's type, so that a failing case is shown as its filter
// and target instead of raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.filter << " / " << c.target; }

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, GivesTheMostSpecificDirectivesLevel) {
    std::vector<std::string> warnings;
    auto f = logging::Filter::parse(GetParam().filter, warnings);
    EXPECT_EQ(f.level_for(GetParam().target), GetParam().expected)
        << "filter '" << GetParam().filter << "' target " << GetParam().target;
}

// The cases cover exact names, parents, both orders of a general and a specific directive, and
// targets that nothing matches, which come out as off. In "u2f_hid=loud,debug" the first part is
// invalid and dropped, so u2f_hid falls back to the general debug.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    testing::Values(FilterCase{"debug", "korvel_bridge::usb", lv::debug},
                    FilterCase{"korvel_bridge::usb=debug", "korvel_bridge::usb", lv::debug},
                    FilterCase{"korvel_bridge::usb=debug", "korvel_bridge::web", lv::off},
                    FilterCase{"korvel_bridge::usb=debug", "korvel_bridge", lv::off},
                    FilterCase{"korvel_bridge=warn", "korvel_bridge::usb", lv::warn},
                    FilterCase{"korvel_bridge=warn,korvel_bridge::usb=trace", "korvel_bridge::usb", lv::trace},
                    FilterCase{"korvel_bridge::usb=trace,korvel_bridge=warn", "korvel_bridge::usb", lv::trace},
                    FilterCase{"korvel_bridge", "korvel_bridge::web", lv::trace},
                    FilterCase{"korvel", "korvel_bridge", lv::off},  // a prefix must end at a path boundary
                    FilterCase{"info,u2f_hid=off", "u2f_hid", lv::off},
                    FilterCase{"info,u2f_hid=off", "hid_transport", lv::info},
                    FilterCase{"ERROR", "hid_transport", lv::err}, FilterCase{"", "korvel_bridge", lv::off},
                    FilterCase{"u2f_hid=loud,debug", "u2f_hid", lv::debug}));

// The three bad parts are an unknown level, a missing name and a second "=". Only "info" survives,
// which is why "a" ends up at info.
TEST(Filter, WarnsOncePerInvalidDirectiveAndIgnoresIt) {
    std::vector<std::string> warnings;
    auto f = logging::Filter::parse("a=loud,=info,b=debug=x,info", warnings);
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_EQ(f.level_for("a"), lv::info);
}

TEST(Filter, UnsetMeansInfoEverywhere) {
    auto f = logging::Filter::info_everywhere();
    EXPECT_EQ(f.level_for("korvel_bridge::web"), lv::info);
    EXPECT_EQ(f.level_for("u2f_hid"), lv::info);
}

TEST(Format, RecordHasUtcTimeLevelAndTarget) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(logging::make_formatter());
    spdlog::logger logger("korvel_bridge::usb", sink);
    logger.info("Notified!");
    logger.warn("w");
    logger.error("e");
    logger.debug("d");
    // INFO and WARN carry a trailing space because level names are padded to five characters.
    std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |WARN |ERROR) korvel_bridge::usb\] (Notified!|w|e)\n)");
    std::string text = out.str();
    int lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++lines;
    EXPECT_EQ(lines, 3) << text;
}

}  // namespace
