#include "web/uri_reference.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel::web {
namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view text;
    bool valid;
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> host;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseUriReference : public testing::TestWithParam<Case> {};

TEST_P(ParseUriReference, YieldsSchemeAndHost) {
    const auto& c = GetParam();
    auto uri = parse_uri_reference(c.text);
    ASSERT_EQ(uri.has_value(), c.valid);
    if (!uri) return;
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
}

constexpr auto none = std::nullopt;

// Authority form: a colon starts a port, never a scheme.
INSTANTIATE_TEST_SUITE_P(AuthorityForm, ParseUriReference,
                         testing::Values(Case{"localhost:8178", true, none, "localhost"},
                                         Case{"localhost", true, none, "localhost"},
                                         Case{"localhost:", true, none, "localhost"},  // empty port
                                         Case{"LOCALHOST:8178", true, none, "LOCALHOST"},
                                         Case{"localhost.:8178", true, none, "localhost."},
                                         Case{"127.0.0.1:8178", true, none, "127.0.0.1"},
                                         Case{"[::1]:8178", true, none, "[::1]"},
                                         Case{"[::ffff:127.0.0.1]", true, none, "[::ffff:127.0.0.1]"},
                                         Case{"[v7.a:b]", true, none, "[v7.a:b]"},
                                         Case{"null", true, none, "null"},
                                         Case{"user:pw@localhost:1", true, none, "localhost"},
                                         Case{"loc%41lhost", true, none, "loc%41lhost"},
                                         Case{"a.b-c_d~e!$&'()+,;=", true, none, "a.b-c_d~e!$&'()+,;="}));

INSTANTIATE_TEST_SUITE_P(AbsoluteForm, ParseUriReference,
                         testing::Values(Case{"http://localhost:3000", true, "http", "localhost"},
                                         Case{"http://localhost:3000/a/b?c=d/?", true, "http", "localhost"},
                                         Case{"https://localhost?x", true, "https", "localhost"},
                                         Case{"chrome-extension://abcdef", true, "chrome-extension", "abcdef"},
                                         Case{"CHROME-EXTENSION://abc", true, "CHROME-EXTENSION", "abc"},
                                         Case{"x+y.z-1://u@[::1]:80/", true, "x+y.z-1", "[::1]"},
                                         Case{"http://", true, "http", none},  // authority with no host
                                         Case{"http://:8178", true, "http", none},
                                         Case{"file:///etc", true, "file", none}));

// Path and asterisk forms have no authority; "//x" is a path here, as in a request line.
INSTANTIATE_TEST_SUITE_P(PathAndAsteriskForms, ParseUriReference,
                         testing::Values(Case{"/", true, none, none}, Case{"/x?y=/z", true, none, none},
                                         Case{"//localhost", true, none, none}, Case{"*", true, none, none}));

INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseUriReference,
    testing::Values(Case{"", false}, Case{"local host", false}, Case{" localhost", false},
                    Case{"localhost\t", false}, Case{"localhost:80a", false}, Case{"localhost:-1", false},
                    Case{"localhost:8178/x", false}, Case{":8178", false}, Case{"@", false},
                    Case{"[::1", false}, Case{"[::1]x", false}, Case{"[::g]", false}, Case{"[]", false},
                    Case{"[fe80::1%25eth0]", false}, Case{"[127.0.0.1]", false}, Case{"[v.x]", false},
                    Case{"[vg.x]", false}, Case{"a@b@c", false}, Case{"a[b]", false}, Case{"%4", false},
                    Case{"%zz", false}, Case{"\x7f", false}, Case{"localhost\x80", false},
                    Case{"local\0host"sv, false}, Case{"mailto:x", false}, Case{"http:/x", false},
                    Case{"1http://x", false}, Case{"http://local host", false}, Case{"http://x:80a", false},
                    Case{"http://x/%zz", false}, Case{"http://x/#frag", false}, Case{"http://x/a b", false},
                    Case{"/a b", false}, Case{"/#", false}));

}  // namespace
}  // namespace korvel::web
