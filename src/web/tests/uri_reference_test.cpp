#include "web/uri_reference.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel::web {
namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view text;
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> host;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// otherwise a failure would print the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseUriReference : public testing::TestWithParam<Case> {};

TEST_P(ParseUriReference, YieldsSchemeAndHost) {
    const auto& c = GetParam();
    auto uri = parse_uri_reference(c.text);
    // Must be an ASSERT: it leaves the test on an empty result, before the lines below dereference
    // it.
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
}

constexpr auto none = std::nullopt;

// Authority form: a colon starts a port, never a scheme.
INSTANTIATE_TEST_SUITE_P(
    AuthorityForm, ParseUriReference,
    testing::Values(Case{"localhost:8178", none, "localhost"}, Case{"localhost", none, "localhost"},
                    Case{"localhost:", none, "localhost"},  // empty port
                    Case{"LOCALHOST:8178", none, "LOCALHOST"}, Case{"localhost.:8178", none, "localhost."},
                    Case{"127.0.0.1:8178", none, "127.0.0.1"}, Case{"[::1]:8178", none, "[::1]"},
                    Case{"[::ffff:127.0.0.1]", none, "[::ffff:127.0.0.1]"}, Case{"[v7.a:b]", none, "[v7.a:b]"},
                    Case{"[VAF.x]", none, "[VAF.x]"},  // "v" in either case
                    // A name that begins like an IPv4 address is a name.
                    Case{"127.0.0.1.nip.io:8178", none, "127.0.0.1.nip.io"}, Case{"u@1.2.3.4x", none, "1.2.3.4x"},
                    Case{"null", none, "null"}, Case{"user:pw@localhost:1", none, "localhost"},
                    Case{"loc%41lhost", none, "loc%41lhost"},
                    Case{"a.b-c_d~e!$&'()+,;=", none, "a.b-c_d~e!$&'()+,;="}));

INSTANTIATE_TEST_SUITE_P(AbsoluteForm, ParseUriReference,
                         testing::Values(Case{"http://localhost:3000", "http", "localhost"},
                                         Case{"http://localhost:3000/a/b?c=d/?", "http", "localhost"},
                                         Case{"https://localhost?x", "https", "localhost"},
                                         Case{"chrome-extension://abcdef", "chrome-extension", "abcdef"},
                                         Case{"CHROME-EXTENSION://abc", "CHROME-EXTENSION", "abc"},
                                         Case{"x+y.z-1://u@[::1]:80/", "x+y.z-1", "[::1]"},
                                         Case{"http://127.0.0.1.evil.example", "http", "127.0.0.1.evil.example"},
                                         Case{"https://u@1.2.3.4.x:80/p?q", "https", "1.2.3.4.x"},
                                         Case{"http://[V1.a]/", "http", "[V1.a]"},
                                         Case{"http://", "http", none},  // authority with no host
                                         Case{"http://:8178", "http", none}, Case{"file:///etc", "file", none}));

// Path and asterisk forms have no authority; "//x" is a path here, as in a request line.
INSTANTIATE_TEST_SUITE_P(PathAndAsteriskForms, ParseUriReference,
                         testing::Values(Case{"/", none, none}, Case{"/x?y=/z", none, none},
                                         Case{"//localhost", none, none}, Case{"*", none, none}));

class RejectUriReference : public testing::TestWithParam<std::string_view> {};

TEST_P(RejectUriReference, YieldsNone) { EXPECT_EQ(parse_uri_reference(GetParam()), std::nullopt); }

// The sv suffix keeps the length, so "local\0host" arrives as ten bytes; as a plain C string it
// would end at "local" and be accepted.
INSTANTIATE_TEST_SUITE_P(Invalid, RejectUriReference,
                         testing::Values(""sv, "local host"sv, " localhost"sv, "localhost\t"sv, "localhost:80a"sv,
                                         "localhost:-1"sv, "localhost:8178/x"sv, ":8178"sv, "@"sv, "[::1"sv, "[::1]x"sv,
                                         "[::g]"sv, "[]"sv, "[fe80::1%25eth0]"sv, "[127.0.0.1]"sv, "[v.x]"sv,
                                         "[vg.x]"sv, "a@b@c"sv, "a[b]"sv, "%4"sv, "%zz"sv, "\x7f"sv, "localhost\x80"sv,
                                         "local\0host"sv, "mailto:x"sv, "http:/x"sv, "1http://x"sv,
                                         "http://local host"sv, "http://x:80a"sv, "http://x/%zz"sv, "http://x/#frag"sv,
                                         "http://x/a b"sv, "/a b"sv, "/#"sv,
                                         // After an authority the path starts with "/".
                                         "http://a:1b"sv, "http://1.2.3.4.x:80a"sv, "1.2.3.4.x:80/y"sv,
                                         "http://1.2.3.4.x/%zz"sv, "[V.x]"sv, "[Vg.x]"sv, "http://[V1.a]x"sv));

}  // namespace
}  // namespace korvel::web
