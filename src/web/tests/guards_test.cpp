/*
 * Checks the guards on a request's peer address, Host and Origin, and the helper that adds the
 * cross-origin headers to a reply. Tables pair an input with its outcome, flattened to text by
 * outcome(), and mostly with the exact log records the guard leaves. The tests share one record
 * sink: SetUp empties it, and records() takes what has gathered since the last take. A loop that
 * expects records must therefore take them in each round, or they would count against the next
 * case.
 */
#include "web/guards.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/record_sink.hpp"
#include "web/allowed_domains.hpp"

namespace korvel::web {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using spdlog::level::level_enum;
using testing::ElementsAreArray;
using testing::IsEmpty;

using logging::Record;

// The web target's records; the other targets do not concern these tests.
logging::RecordSink& capture() {
    // Built on the first call and kept for the whole run, so the sink is registered once. The
    // trace level lets the debug records through that the cases expect.
    static auto sink = [] {
        auto s = logging::RecordSink::added_for("korvel_bridge::web");
        logging::set_level(spdlog::level::trace);
        return s;
    }();
    return *sink;
}

// "pass", or the refusal's kind and header name: readable in a failing expectation.
std::string outcome(const boost::system::result<void, Refusal>& result) {
    if (result) return "pass";
    struct {
        std::string operator()(NotFound) const { return "NotFound"; }
        std::string operator()(WrongMethod) const { return "WrongMethod"; }
        std::string operator()(const MissingHeader& h) const { return "MissingHeader " + h.name; }
        std::string operator()(const InvalidHeader& h) const { return "InvalidHeader " + h.name; }
        std::string operator()(ConnectionWithoutUpgrade) const { return "ConnectionWithoutUpgrade"; }
        std::string operator()(TooManyStreams) const { return "TooManyStreams"; }
        std::string operator()(error::WebError e) const { return std::string(error::to_string(e)); }
    } visitor;
    // std::visit needs an overload for every alternative, so a new kind of refusal does not
    // compile here until it has a text.
    return std::visit(visitor, result.error());
}

class Guards : public testing::Test {
protected:
    void SetUp() override { capture().take(); }
    std::vector<Record> records() { return capture().take(); }
};

constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;
constexpr auto warn = spdlog::level::warn;

// The host warning is a whole message. The origin warning is followed by ": " and the host when
// the origin has one, and stands alone otherwise.
const std::string kHostWarning = "Server tried to be accessed through non-supported host";
const std::string kOriginWarning = "Not whitelisted origin tried to connect";

TEST_F(Guards, PeerMustBeLoopback) {
    struct Case {
        std::optional<tcp::endpoint> peer;
        std::string outcome;
        std::vector<Record> records;
    } cases[] = {
        {tcp::endpoint(make_address("127.0.0.2"), 52344),
         "pass",
         {{debug, "peer address: 127.0.0.2:52344"}, {info, "Client connected: 127.0.0.2:52344"}}},
        {tcp::endpoint(make_address("127.255.255.255"), 1),
         "pass",
         {{debug, "peer address: 127.255.255.255:1"}, {info, "Client connected: 127.255.255.255:1"}}},
        {tcp::endpoint(make_address("::1"), 8000),
         "pass",
         {{debug, "peer address: [::1]:8000"}, {info, "Client connected: [::1]:8000"}}},
        {tcp::endpoint(make_address("10.0.0.1"), 52344), "NonLocalIp", {{debug, "peer address: 10.0.0.1:52344"}}},
        {tcp::endpoint(make_address("128.0.0.1"), 80), "NonLocalIp", {{debug, "peer address: 128.0.0.1:80"}}},
        {tcp::endpoint(make_address("::ffff:127.0.0.1"), 80),
         "NonLocalIp",
         {{debug, "peer address: [::ffff:127.0.0.1]:80"}}},
        {tcp::endpoint(make_address("::2"), 80), "NonLocalIp", {{debug, "peer address: [::2]:80"}}},
        {std::nullopt, "NonLocalIp", {{debug, "peer address: unknown"}}},
    };
    for (const auto& c : cases) {
        // The first record names the address, and unlike c.peer it is there for the case without a
        // peer too.
        SCOPED_TRACE(c.records.front().message);
        EXPECT_EQ(outcome(peer_guard(c.peer)), c.outcome);
        EXPECT_THAT(records(), ElementsAreArray(c.records));
    }
}

// The host is compared by its exact text and case, without user info, port or scheme:
// "user@localhost:8178" passes as "localhost", while "LOCALHOST" and "localhost." are refused.
// Every case sets a host, which the dereferences below rely on.
TEST_F(Guards, HostMustNameLoopback) {
    struct Case {
        std::optional<std::string_view> host;
        std::string outcome;
        bool warned;
    } cases[] = {
        {"localhost:8178", "pass", false},
        {"localhost:1", "pass", false},
        {"localhost", "pass", false},
        {"127.0.0.1:8178", "pass", false},
        {"127.0.0.1", "pass", false},
        {"user@localhost:8178", "pass", false},
        {"LOCALHOST:8178", "InvalidVirtualHost", true},
        {"[::1]:8178", "InvalidVirtualHost", true},
        {"localhost.:8178", "InvalidVirtualHost", true},
        {"127.0.0.2", "InvalidVirtualHost", true},
        {"evil.example", "InvalidVirtualHost", true},
        {"127.0.0.1.evil.example", "InvalidVirtualHost", true},  // a name, not the address
        {"http://localhost:8178", "pass", false},                // the scheme plays no part
        // No authority: refused, but without the warning.
        {"/x", "InvalidVirtualHost", false},
        {"*", "InvalidVirtualHost", false},
        {"http://", "InvalidVirtualHost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.host);
        EXPECT_EQ(outcome(host_guard(c.host)), c.outcome);
        // The guard records the raw header before it judges it, so this record comes first for
        // accepted and refused hosts alike.
        std::vector<Record> expected{{debug, "Host: " + std::string(*c.host)}};
        if (c.warned) expected.push_back({warn, kHostWarning});
        EXPECT_THAT(records(), ElementsAreArray(expected));
    }
}

TEST_F(Guards, HostMissingOrUnparsableIsAHeaderRefusal) {
    EXPECT_EQ(outcome(host_guard(std::nullopt)), "MissingHeader host");
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal. Made from a plain char pointer,
    // "local\0host" would end at the NUL and test the well-formed name "local" instead.
    for (auto host : {""sv, "local host"sv, "localhost:80a"sv, "[::1"sv, "localhost\x7f"sv, "localhost\x80"sv,
                      "localhost\t"sv, "local\0host"sv, "localhost\r\nX: y"sv}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(outcome(host_guard(host)), "InvalidHeader host");
    }
    // Not even the "Host: " record is there: a missing or unparsable value is refused before
    // anything is logged.
    EXPECT_THAT(records(), IsEmpty());
}

struct OriginCase {
    std::optional<std::string_view> origin;
    std::string outcome;
    std::vector<Record> after_origin_record;  // what follows the "Origin: {}" record
};

void expect_origin(const OriginCase& c, std::vector<Record> recorded) {
    SCOPED_TRACE(c.origin.value_or("(no Origin)"));
    std::vector<Record> expected{{debug, "Origin: " + std::string(c.origin.value_or("none"))}};
    expected.insert(expected.end(), c.after_origin_record.begin(), c.after_origin_record.end());
    EXPECT_THAT(recorded, ElementsAreArray(expected));
}

TEST_F(Guards, OriginMustBeExtensionLoopbackOrAllowed) {
    const OriginCase cases[] = {
        {std::nullopt, "pass", {}},
        {"http://localhost:3000", "pass", {}},
        {"https://127.0.0.1", "pass", {}},
        {"localhost", "pass", {}},  // no scheme: the same host test
        {"chrome-extension://abc", "pass", {{debug, "Allow Chrome/Firefox extension"}}},
        {"moz-extension://xyz", "pass", {{debug, "Allow Chrome/Firefox extension"}}},
        {"chrome-extension://", "pass", {{debug, "Allow Chrome/Firefox extension"}}},
        {"CHROME-EXTENSION://abc", "NonLocalIp", {{warn, kOriginWarning + ": abc"}}},
        {"Moz-Extension://localhost", "pass", {}},  // not an extension, but a loopback host
        {"null", "NonLocalIp", {{warn, kOriginWarning + ": null"}}},
        {"http://LOCALHOST:3000", "NonLocalIp", {{warn, kOriginWarning + ": LOCALHOST"}}},
        {"http://[::1]:3000", "NonLocalIp", {{warn, kOriginWarning + ": [::1]"}}},
        {"http://evil.example", "NonLocalIp", {{warn, kOriginWarning + ": evil.example"}}},
        {"http://localhost@evil.example", "NonLocalIp", {{warn, kOriginWarning + ": evil.example"}}},
        {"http://127.0.0.1.evil.example", "NonLocalIp", {{warn, kOriginWarning + ": 127.0.0.1.evil.example"}}},
        {"http://", "NonLocalIp", {{warn, kOriginWarning}}},
        {"/x", "NonLocalIp", {{warn, kOriginWarning}}},
        {"*", "NonLocalIp", {{warn, kOriginWarning}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(origin_guard(c.origin)), c.outcome) << c.origin.value_or("(no Origin)");
        expect_origin(c, records());
    }
}

TEST_F(Guards, OriginUnparsableIsAHeaderRefusal) {
    for (std::string_view origin : {"", "http://local host", "http://x:80a", "[::1", "http://x/#f", "\x80"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(outcome(origin_guard(origin)), "InvalidHeader origin");
    }
    EXPECT_THAT(records(), IsEmpty());
}

// The company domain (first entry) admits subdomains only, every other entry also the
// bare domain; all must match at a label boundary and in the case configured.
TEST_F(Guards, OriginAllowedWebDomains) {
    // Pins the table's order: the first entry is the one whose bare domain must stay refused.
    ASSERT_EQ(ALLOWED_WEB_DOMAINS.front().match, DomainMatch::SubdomainsOnly);
    for (const auto& domain : ALLOWED_WEB_DOMAINS) {
        const std::string name(domain.name);
        std::string upper = name;
        // std::toupper is undefined for negative values, hence the detour through unsigned char.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const bool bare_allowed = domain.match == DomainMatch::BareAndSubdomains;
        // "evil" glued to the front of the name has no dot before it, so it is another domain and
        // not a subdomain. A name continued behind the domain is refused as well.
        const std::pair<std::string, bool> cases[] = {
            {"http://app." + name, true},   {"https://a.b." + name + ":8443/x", true},
            {"app." + name, true},          {"http://" + name, bare_allowed},
            {"http://evil" + name, false},  {"http://" + name + ".evil.test", false},
            {"http://app." + upper, false}, {"http://." + name, true},  // an empty label is still a subdomain by text
        };
        for (const auto& [origin, allowed] : cases) {
            SCOPED_TRACE(origin);
            EXPECT_EQ(outcome(origin_guard(origin)), allowed ? "pass" : "NonLocalIp");
            auto recorded = records();
            // An allowed origin leaves only its "Origin: " record, a refused one the warning too.
            // The assertion stops the test before recorded[1] is read from a shorter list.
            ASSERT_EQ(recorded.size(), allowed ? 1u : 2u);
            if (!allowed) {
                EXPECT_EQ(recorded[1].message.substr(0, kOriginWarning.size() + 2), kOriginWarning + ": ");
            }
        }
    }
}

TEST_F(Guards, AddOriginWithoutOriginLeavesReplyAlone) {
    http::Reply reply = http::Reply::with_body(200, "application/json", "{}");
    add_origin(reply, std::nullopt);
    EXPECT_THAT(reply.headers,
                ElementsAreArray({std::pair<std::string, std::string>{"Content-Type", "application/json"}}));
}

// The helper does not judge the origin: "null", which the guard refuses, is copied as well. A tab
// and bytes above 0x7F may stand in a header value, so they go through unchanged. The new headers
// follow the existing ones, and the comparison depends on that order.
TEST_F(Guards, AddOriginCopiesOriginVerbatimAndVaries) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    for (std::string_view origin : {"http://localhost:3000", "chrome-extension://abc", "null", "x\ty \xe9"}) {
        SCOPED_TRACE(origin);
        http::Reply reply = http::Reply::with_body(200, "application/json", "{}");
        add_origin(reply, origin);
        EXPECT_EQ(reply.headers, (Headers{{"Content-Type", "application/json"},
                                          {"Access-Control-Allow-Origin", std::string(origin)},
                                          {"Vary", "Origin"}}));
    }
    EXPECT_THAT(records(), IsEmpty());
}

// A line break copied into the header would start a header of its own, so such an origin is
// dropped with one error record. Vary is still added, since the reply depends on the Origin either
// way.
TEST_F(Guards, AddOriginLeavesOutAnOriginThatIsNoHeaderValue) {
    using namespace std::string_view_literals;
    for (auto origin : {"http://x\r\nSet-Cookie: a=b"sv, "http://x\n"sv, "a\0b"sv, "a\x7f"sv, "a\x01"sv}) {
        SCOPED_TRACE(origin);
        http::Reply reply{200, {}, "{}"};
        add_origin(reply, origin);
        EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Vary", "Origin"}}));
        auto recorded = records();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].level, spdlog::level::err);
    }
}

}  // namespace
}  // namespace korvel::web
