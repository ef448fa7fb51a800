// The route tree's building blocks that need no server: refusal combination and replies,
// the status page, JSON encoding and the socket segment's decoding.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/refusal.hpp"
#include "web/status_page.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {
namespace {

using error::WebError;

// The refusals stand in route order, which matters when two of equal rank meet.
struct CombineCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the suite and use
    // only characters GoogleTest allows there.
    const char* name;
    std::vector<Refusal> refusals;
    unsigned status;
    std::string body;
};

void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineTest : public testing::TestWithParam<CombineCase> {};

// Checks combine through the reply that handle_rejection builds from its result, so a failure here
// can come from either function.
TEST_P(CombineTest, PicksTheRefusalThatAnswers) {
    auto reply = handle_rejection(combine(GetParam().refusals));
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_EQ(reply.body, GetParam().body);
}

// The cases fix a ranking: not found is weakest, then wrong method, then the header refusals, with
// WebError on top. Position counts only within a rank: MissingHeader comes last in its list and
// still beats two WrongMethod entries, while InvalidHeader "origin" at index 0 beats MissingHeader
// "x" at index 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, CombineTest,
    testing::Values(CombineCase{"AllNotFound", {NotFound{}, NotFound{}, NotFound{}, NotFound{}}, 404, ""},
                    CombineCase{"WrongMethodBeatsNotFound",
                                {WrongMethod{}, NotFound{}, NotFound{}, WrongMethod{}},
                                405,
                                "HTTP method not allowed"},
                    CombineCase{"HeaderBeatsWrongMethod",
                                {WrongMethod{}, WrongMethod{}, NotFound{}, MissingHeader{"upgrade"}},
                                400,
                                "Missing request header \"upgrade\""},
                    CombineCase{"EarlierRouteWinsATie",
                                {InvalidHeader{"origin"}, MissingHeader{"x"}, NotFound{}, NotFound{}},
                                400,
                                "Invalid request header \"origin\""},
                    CombineCase{"WebErrorWinsFromAnyRoute",
                                {WrongMethod{}, NotFound{}, NotFound{}, WebError::NonLocalIp},
                                403,
                                "Not allowed"},
                    CombineCase{"NoSuchDeviceIs423",
                                {WebError::NoSuchDevice, NotFound{}, NotFound{}, NotFound{}},
                                423,
                                "Device locked"},
                    CombineCase{"ConnectionWithoutUpgrade",
                                {ConnectionWithoutUpgrade{}, WrongMethod{}, NotFound{}, NotFound{}},
                                400,
                                "Connection header did not include 'upgrade'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandleRejection, BridgeRefusalsAllowAnyOriginAndHaveNoContentType) {
    for (auto e : {WebError::NonLocalIp, WebError::InvalidVirtualHost, WebError::NoSuchDevice}) {
        auto reply = handle_rejection(e);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(reply.header("Content-Type"));
    }
    // The reverse of the loop above: an ordinary refusal names its content type and grants no
    // cross-origin access.
    auto plain = handle_rejection(WrongMethod{});
    EXPECT_EQ(plain.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(plain.header("Access-Control-Allow-Origin"));
    EXPECT_TRUE(handle_rejection(NotFound{}).headers.empty());
}

TEST(StatusPage, IsTheTemplateWithBothValuesEscaped) {
    auto reply = status_page("127.0.0.1:8178");
    // The size depends on the lengths of the version and of the host passed in, so a longer
    // version such as 1.10.0 changes this number too.
    EXPECT_EQ(reply.body.size(), 437u);  // the 441-byte template, rendered
    // The newlines at both ends pin whole lines, so stray text before the name or after the path
    // fails the search.
    EXPECT_NE(reply.body.find("\nKorvelBridge v1.5.0\n    GET /api/info\n"), std::string::npos);
    EXPECT_NE(reply.body.find("fetch(\"http://127.0.0.1:8178/api/info\")\n"), std::string::npos);
    EXPECT_TRUE(reply.body.starts_with("<!doctype html>\n<html lang=\"en\">\n  <head></head>\n"));
    EXPECT_TRUE(reply.body.ends_with("    </script>\n  </body>\n</html>\n"));
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    // Escaping is checked directly because the host used above contains none of these characters.
    EXPECT_EQ(html_escape("a&b<c>d\"e'f/g"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f&#x2F;g");
}

TEST(Json, CompactOutputEscapesOnlyWhatItMust) {
    // The extra brace level makes "devices" an array holding one object; a list made up solely of
    // string-keyed pairs would become an object instead.
    nlohmann::json doc = {
        {"devices", {{{"path", "a\"b\\c"}, {"product", std::string("\b\t\n\f\r\x01\x1f\xc3\xa9/")}}}}};
    EXPECT_EQ(doc.dump(), R"({"devices":[{"path":"a\"b\\c","product":"\b\t\n\f\r\u0001\u001f)"
                          "\xc3\xa9"
                          R"(/"}]})");
    // The expected text spells the version out, so changing kVersion means editing this line and
    // the status page test.
    EXPECT_EQ(nlohmann::json({{"version", kVersion}}).dump(), R"({"version":"1.5.0"})");
}

}  // namespace
}  // namespace korvel::web
