// The route tree on its own, on a directory the test plays: which answer each request gets,
// that deciding touches no wallet, what the socket route's action does with a segment, and how
// the device list and the event stream render one snapshot.
#include "web/routes.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/admission.hpp"
#include "logging/logging.hpp"
#include "logging/record_sink.hpp"
#include "web/ws_upgrade.hpp"

namespace korvel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Holds "/" and ":", which percent-encoding changes, so a test can tell whether the path it sees
// was encoded or decoded.
const std::string kWallet = "Dev/1:x";
const std::string kWalletSegment = "Dev%2F1%3Ax";
// The handshake check asks only whether this header is present, so its value plays no part in
// these tests.
const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Request headers kept as a plain list, in the order given and with duplicates. Names are compared
// as they stand, so a test must write them in lower case. The views that get() returns point into
// the list and end with it.
class FieldList final : public http::RequestHeaders {
public:
    explicit FieldList(Fields fields) : fields_(std::move(fields)) {}
    std::optional<std::string_view> get(std::string_view lower_name) const override {
        // The first field of a name wins; the route tree asks repeated() before it relies on that
        // for "host" and "origin".
        for (const auto& [name, value] : fields_)
            if (name == lower_name) return value;
        return std::nullopt;
    }
    bool repeated(std::string_view lower_name) const override {
        // Counts fields, not different values, so the same value sent twice is repeated too, as
        // the case HostTwiceAlike needs.
        return std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == lower_name; }) > 1;
    }

private:
    Fields fields_;
};

// Adds the host that the guard lets through, since a request without one is refused before any
// route is tried. Cases about the host itself pass their fields without this helper.
Fields with_host(Fields more) {
    more.insert(more.begin(), {"host", "localhost:8178"});
    return more;
}

// The headers that pass the whole handshake check. "keep-alive, Upgrade" makes that check find its
// token in a list and ignore case. `more` goes to the end, so it can add an origin, or two.
Fields websocket(Fields more = {}) {
    Fields fields = with_host({{"connection", "keep-alive, Upgrade"},
                               {"upgrade", "websocket"},
                               {"sec-websocket-version", "13"},
                               {"sec-websocket-key", kKey}});
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// A directory that the test plays: its snapshot, the paths an acquisition takes, and what
// pages ask of it.
class StandInDirectory final : public usb::Directory {
public:
    usb::Snapshot snapshot() override { return now; }

    boost::asio::awaitable<usb::Snapshot> changed_since(std::uint64_t version) override {
        // A page that knows another version gets the snapshot at once. One that is up to date
        // waits on a timer that never expires, so run() on such a wait would not return.
        if (version != now.version) co_return now;
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
        co_return now;
    }

    usb::Interest interest() override {
        // Counts each interest ever taken, even one dropped at once; `demand` tells whether any is
        // still held. The tests need both to tell "never asked" from "asked and let go".
        ++interests;
        return demand.interest();
    }

    boost::asio::awaitable<usb::Acquisition> acquire_device(std::string path) override {
        // Recorded before the path is judged, so a refused path shows up as well, and in the
        // decoded form in which it arrived.
        acquisitions.push_back(path);
        if (path != kWallet) co_return usb::NotRegistered{};
        // Only the page's two ends are handed over. The other two end with this coroutine, which
        // will do because no test here runs the relay.
        auto [inbound, inbound_rx] = sync::make_channel<usb::Bytes>(1);
        auto [outbound_tx, outbound] = sync::make_channel<usb::Bytes>(1);
        // The lambda captures nothing because the loop it returns outlives it: a coroutine made
        // from a lambda reaches its captures through the lambda object, which is gone by the time
        // the loop would run.
        auto loop = []() -> boost::asio::awaitable<usb::LoopEnd> { co_return usb::LoopEnd::PageLeft; };
        co_return usb::Acquired{loop(), std::move(inbound), std::move(outbound)};
    }

    // The version comes back as the event's "id: 7", and the two ids in decimal: 0x03EB as 1003
    // and 0x2403 as 9219. The presence is left at its default, which the event shows as "polling".
    usb::Snapshot now{7,
                      {usb::Wallet{.path = kWallet, .product = "Korvel02", .vendor_id = 0x03EB, .product_id = 0x2403}}};
    int interests = 0;  // taken so far
    usb::PresenceDemand demand;
    std::vector<std::string> acquisitions;  // the paths asked for, decoded
};

// A route tree on a directory with one wallet.
class RouteTreeTest : public testing::Test {
protected:
    void SetUp() override {
        // The tree can only be made by create(), hence the optional. The address given here is the
        // one the status page must show.
        routes_.emplace(
            RouteTree::create(directory_, tcp::endpoint(asio::ip::address_v4::loopback(), 8178), admission_));
        // The sink is shared by all tests of the program, so records left by an earlier one have
        // to go before this test reads any.
        records().clear();
    }

    // The web target's records; one sink for every test, since sinks cannot be taken away.
    static logging::RecordSink& records() {
        // Runs once, on the first call. The level is set to trace so that no record is held back
        // from the sink.
        static auto sink = [] {
            auto s = logging::RecordSink::added_for("korvel_bridge::web");
            logging::set_level(spdlog::level::trace);
            return s;
        }();
        return *sink;
    }

    // Runs the context until `a` is done.
    template <typename T>
    T run(asio::awaitable<T> a) {
        // Optional, so that T needs no default constructor.
        std::optional<T> result;
        bool done = false;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(a)); },
            [&](std::exception_ptr e) {
                // An exception from the awaited work is thrown again out of run_one() and so
                // reaches the test that called run(), instead of leaving the loop below waiting.
                done = true;
                if (e) std::rethrow_exception(e);
            });
        // A context that ran out of work counts as stopped, and run_one() then returns at once
        // without running anything. Without the restart, the second call of run() in a test could
        // spin here forever.
        io_.restart();
        while (!done) io_.run_one();
        return std::move(*result);
    }

    http::Answer handle(std::string_view method, std::string_view target, Fields fields,
                        std::optional<tcp::endpoint> peer = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 52344)) {
        // The headers live only until this call returns, and the target often only until the end
        // of the caller's statement. Tests still await a takeover later, which works because the
        // route gives it its own copy of the segment.
        FieldList headers(std::move(fields));
        return run(routes_->handle(http::Request{method, target, peer, headers}));
    }

    asio::io_context io_;
    // The server's budget under a descriptor limit of 1,024, which gives out 64 stream places.
    http::Admission admission_{0, [] { return std::uint64_t{1024}; }};
    StandInDirectory directory_;
    // Declared last, so it is destroyed first: the tree holds references to the directory and the
    // admission above.
    std::optional<RouteTree> routes_;
};

struct ReplyCase {
    const char* name;
    std::string method;
    std::string target;
    Fields fields;
    unsigned status;
    // Compared as a whole; a 404 has an empty body.
    std::string body;
    // nullopt demands that the header is absent, not merely that its value does not matter.
    std::optional<std::string> allow_origin;
};

// googletest finds this by its name and prints the case's name in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public RouteTreeTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreDecidedInRouteAndCheckOrder) {
    const auto& c = GetParam();
    auto outcome = handle(c.method, c.target, c.fields);
    // Checked first, because std::get on a takeover or a stream would throw instead of naming the
    // failure.
    ASSERT_TRUE(std::holds_alternative<http::Reply>(outcome));
    const auto& reply = std::get<http::Reply>(outcome);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allow_origin);
}

// Written out in full, with the same value as kVersion.
const std::string kInfo = R"({"version":"1.5.0"})";
const std::string kAllowed = "http://localhost:3000";
// An origin the guard turns away. Routes without an origin check must serve it all the same.
const std::string kRefused = "https://pages.attacker.example";

// Most cases pin which of several refusals wins. POST /nope fails the method check, which comes
// before the path, on every route but the status page's, and wrong method beats that one's
// not-found: 405. GET on the socket without a handshake collects one 400 beside 404s, so the 400
// stays. With a refused origin as well, the origin check comes first and its 403 is the answer.
// "/api/v1/socket/" splits into four segments, the last one empty, and so is not found. A doubled
// host is refused before any route.
INSTANTIATE_TEST_SUITE_P(
    RouteTree, Replies,
    testing::Values(
        ReplyCase{"Info", "GET", "/api/info", with_host({}), 200, kInfo, std::nullopt},
        ReplyCase{"InfoQueryPlaysNoPart", "GET", "/api/info?x=/y", with_host({}), 200, kInfo, std::nullopt},
        ReplyCase{"InfoCopiesTheOrigin", "GET", "/api/info", with_host({{"origin", kAllowed}}), 200, kInfo, kAllowed},
        ReplyCase{"SegmentsAreCaseSensitive", "GET", "/API/info", with_host({}), 404, "", std::nullopt},
        ReplyCase{"UnknownPath", "GET", "/nope", with_host({}), 404, "", std::nullopt},
        ReplyCase{"EmptySocketSegment", "GET", "/api/v1/socket/", websocket(), 404, "", std::nullopt},
        ReplyCase{"SocketSegmentTooMany", "GET", "/api/v1/socket/a/b", websocket(), 404, "", std::nullopt},
        ReplyCase{"OtherMethodOnAnyOtherPath", "POST", "/nope", with_host({}), 405, "HTTP method not allowed",
                  std::nullopt},
        ReplyCase{"OtherMethodOnTheSocket", "POST", "/api/v1/socket/x", websocket(), 405, "HTTP method not allowed",
                  std::nullopt},
        ReplyCase{"SocketWithoutUpgradeHeaders", "GET", "/api/v1/socket/x", with_host({{"origin", kAllowed}}), 400,
                  "Missing request header \"connection\"", std::nullopt},
        ReplyCase{"SocketWithoutTheUpgradeToken", "GET", "/api/v1/socket/x", with_host({{"connection", "keep-alive"}}),
                  400, "Connection header did not include 'upgrade'", std::nullopt},
        ReplyCase{"SocketOriginBeforeHandshake", "GET", "/api/v1/socket/x", with_host({{"origin", kRefused}}), 403,
                  "Not allowed", "*"},
        ReplyCase{"RefusedOriginOnTheList", "GET", "/api/v1/devices", with_host({{"origin", kRefused}}), 403,
                  "Not allowed", "*"},
        ReplyCase{"RefusedOriginOnTheEvents", "GET", "/api/v1/events", with_host({{"origin", kRefused}}), 403,
                  "Not allowed", "*"},
        ReplyCase{"OtherMethodOnTheEvents", "POST", "/api/v1/events", with_host({}), 405, "HTTP method not allowed",
                  std::nullopt},
        ReplyCase{"EventsWithASegmentMore", "GET", "/api/v1/events/x", with_host({}), 404, "", std::nullopt},
        ReplyCase{"NoHost", "GET", "/api/info", {}, 400, "Missing request header \"host\"", std::nullopt},
        ReplyCase{"ForeignHostOnTheStatusPage", "GET", "/", {{"host", "evil.example"}}, 403, "Not allowed", "*"},
        ReplyCase{"HostTwice",
                  "GET",
                  "/api/info",
                  {{"host", "localhost"}, {"host", "evil.example"}},
                  400,
                  "Invalid request header \"host\"",
                  std::nullopt},
        ReplyCase{"HostTwiceAlike",
                  "GET",
                  "/",
                  {{"host", "localhost"}, {"host", "localhost"}},
                  400,
                  "Invalid request header \"host\"",
                  std::nullopt},
        ReplyCase{"OriginTwice", "GET", "/api/info", with_host({{"origin", kAllowed}, {"origin", kRefused}}), 400,
                  "Invalid request header \"origin\"", std::nullopt},
        ReplyCase{"OriginTwiceOnTheSocket", "GET", "/api/v1/socket/x",
                  websocket({{"origin", kAllowed}, {"origin", kAllowed}}), 400, "Invalid request header \"origin\"",
                  std::nullopt},
        ReplyCase{"OriginTwiceOnTheList", "GET", "/api/v1/devices",
                  with_host({{"origin", kAllowed}, {"origin", kAllowed}}), 400, "Invalid request header \"origin\"",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The status page has no origin guard: a refused Origin, or a second one, plays no part.
TEST_F(RouteTreeTest, StatusPageForAnyMethodAndOrigin) {
    for (const auto* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
        // Two origins would be an invalid header on a route that checks them. Here the earlier
        // routes stop at the method or the path, so their origin check never runs.
        auto outcome = handle(method, "/", with_host({{"origin", kRefused}, {"origin", kAllowed}}));
        ASSERT_TRUE(std::holds_alternative<http::Reply>(outcome)) << method;
        const auto& reply = std::get<http::Reply>(outcome);
        EXPECT_EQ(reply.status, 200u) << method;
        // The page calls back to the address the tree was created with.
        EXPECT_NE(reply.body.find("fetch(\"http://127.0.0.1:8178/api/info\")"), std::string::npos) << reply.body;
    }
}

std::string source_file(const std::string& path) {
    // Opened as binary so that the bytes compare unchanged. A file that cannot be opened yields an
    // empty string, which callers must rule out themselves.
    std::ifstream file(std::string(KORVEL_SOURCE_DIR) + "/" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The wallets page and the library it loads are the files the bridge was built with, served
// for GET and any origin, as the status page is, and asked for anew after an upgrade.
TEST_F(RouteTreeTest, WalletsPageAndItsLibraryAreTheFilesBuiltIn) {
    const struct {
        std::string target, content_type, file;
    } served[] = {{"/wallets", "text/html; charset=utf-8", "src/web/wallets.html"},
                  {"/korvel-bridge.js", "text/javascript; charset=utf-8", "clients/js/korvel-bridge.js"}};
    for (const auto& [target, content_type, file] : served) {
        // A refused origin on purpose: these two routes check only method and path.
        auto outcome = handle("GET", target, with_host({{"origin", kRefused}}));
        const auto& reply = std::get<http::Reply>(outcome);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.header("Content-Type"), content_type) << target;
        EXPECT_EQ(reply.header("Cache-Control"), "no-cache") << target;
        // Served to any origin, yet without the header that would let a page of another origin
        // read the reply.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), std::nullopt) << target;
        const auto expected = source_file(file);
        // Without this, a wrong source directory would show up only as a confusing difference
        // between bodies.
        ASSERT_FALSE(expected.empty()) << file;
        EXPECT_EQ(reply.body, expected) << target;
        EXPECT_EQ(std::get<http::Reply>(handle("POST", target, with_host({}))).status, 405u) << target;
        // One more segment no longer matches, since paths are compared whole and not by prefix.
        EXPECT_EQ(std::get<http::Reply>(handle("GET", target + "/x", with_host({}))).status, 404u) << target;
    }
    // Ties the page to the route: it must import the library under the very path the tree serves.
    EXPECT_NE(source_file("src/web/wallets.html").find(R"(from "/korvel-bridge.js")"), std::string::npos);
}

TEST_F(RouteTreeTest, RefusedPeerGetsNoRouteAtAll) {
    // The status page is the most open route there is, so a 403 here shows that the peer is judged
    // before any route.
    auto outcome = handle("GET", "/", with_host({}), tcp::endpoint(asio::ip::make_address("10.0.0.1"), 1));
    EXPECT_EQ(std::get<http::Reply>(outcome).status, 403u);
    // A peer whose address is not known is refused like a foreign one.
    outcome = handle("GET", "/", with_host({}), std::nullopt);
    EXPECT_EQ(std::get<http::Reply>(outcome).status, 403u);
}

TEST_F(RouteTreeTest, SocketRequestIsNamedWithoutTouchingTheWallet) {
    auto answer = handle("GET", "/api/v1/socket/" + kWalletSegment, websocket({{"origin", kAllowed}}));
    ASSERT_TRUE(std::holds_alternative<http::Takeover>(answer));
    // The takeover holds a coroutine that has not started, and an awaitable does nothing until it
    // is awaited.
    EXPECT_TRUE(directory_.acquisitions.empty());
    EXPECT_EQ(directory_.interests, 0);
}

// Awaited, the takeover decodes the segment once, takes the wallet and yields its relay;
// a wallet it cannot take is answered as the refusal handler answers NoSuchDevice.
TEST_F(RouteTreeTest, TakeoverYieldsTheRelayOrTheRefusalsReply) {
    // The path is split before it is decoded, so the encoded slash stays inside one segment and
    // reaches the directory as "no/such".
    auto answer = handle("GET", "/api/v1/socket/no%2Fsuch", websocket());
    auto refused = run(std::move(std::get<http::Takeover>(answer).taking));
    ASSERT_TRUE(std::holds_alternative<http::Reply>(refused));
    EXPECT_EQ(std::get<http::Reply>(refused).status, 423u);
    EXPECT_EQ(std::get<http::Reply>(refused).body, "Device locked");
    EXPECT_EQ(std::get<http::Reply>(refused).header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(directory_.acquisitions, std::vector<std::string>{"no/such"});
    // The interest is taken even though the wallet turns out not to be registered, and is dropped
    // again with the refusal.
    EXPECT_EQ(directory_.interests, 1);
    EXPECT_FALSE(directory_.demand.wanted()) << "a refused page keeps no interest";

    answer = handle("GET", "/api/v1/socket/" + kWalletSegment, websocket());
    auto taken = run(std::move(std::get<http::Takeover>(answer).taking));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<http::Session>>(taken));
    EXPECT_EQ(directory_.acquisitions.back(), kWallet);
    EXPECT_TRUE(directory_.demand.wanted()) << "the relay keeps the page's interest";
    // Assigning a reply destroys the session held in the variant, and the page's interest goes
    // with it.
    taken = http::Reply{};
    EXPECT_FALSE(directory_.demand.wanted());
}

// Both are rendered from the one snapshot: the device list with its two members, as it has
// always been, and the event with everything a page needs.
TEST_F(RouteTreeTest, TheDeviceListAndTheEventRenderOneSnapshot) {
    // Three wallets for the three states a page must tell apart: held in a session, failed to
    // open, and neither. The second has an empty serial number and the third none at all, which
    // must come out as "" and null.
    directory_.now =
        usb::Snapshot{42,
                      {usb::Wallet{.path = "/dev/hidraw3",
                                   .product = "Korvel02",
                                   .vendor_id = 0x03EB,
                                   .product_id = 0x2403,
                                   .serial_number = "KV0001",
                                   .release_number = 0x0100,
                                   .session = 7},
                       usb::Wallet{.path = "a b\xc3\xa9",
                                   .product = "K\"\xc3\xa9",
                                   .vendor_id = 0x03EB,
                                   .product_id = 0x2403,
                                   .serial_number = "",
                                   .open_error = "Permission denied"},
                       usb::Wallet{.path = "x", .product = "Korvel02", .vendor_id = 0x03EB, .product_id = 0x2403}},
                      usb::Presence::udev};
    const auto list = handle("GET", "/api/v1/devices", with_host({}));
    // The same name is treated differently by place: in the path each byte of "é" is
    // percent-encoded, while in the product only the quote is escaped and the UTF-8 bytes stay.
    EXPECT_EQ(std::get<http::Reply>(list).body, R"({"devices":[{"path":"%2Fdev%2Fhidraw3","product":"Korvel02"},)"
                                                R"({"path":"a%20b%C3%A9","product":"K\")"
                                                "\xc3\xa9"
                                                R"("},{"path":"x","product":"Korvel02"}]})");

    auto events = handle("GET", "/api/v1/events", with_host({}));
    // The body belongs to `events`, which therefore has to live until the event has been read.
    const auto event = run(std::get<http::Streamed>(events).body->next());
    // The session is a string, "7", while the vendor and product ids are numbers. The blank line
    // at the end is what completes an event for the browser.
    EXPECT_EQ(event,
              "id: 42\nevent: devices\ndata: "
              R"({"devices":[{"path":"%2Fdev%2Fhidraw3","product":"Korvel02","held":true,"vendor_id":1003,)"
              R"("product_id":9219,"serial_number":"KV0001","session":"7","open_error":null},)"
              R"({"path":"a%20b%C3%A9","product":"K\")"
              "\xc3\xa9"
              R"(","held":false,"vendor_id":1003,"product_id":9219,"serial_number":"","session":null,)"
              R"("open_error":"Permission denied"},)"
              R"({"path":"x","product":"Korvel02","held":false,"vendor_id":1003,"product_id":9219,)"
              R"("serial_number":null,"session":null,"open_error":null}],"presence":"udev"})"
              "\n\n");
}

TEST_F(RouteTreeTest, DeviceListTakesAnInterestAndListsEncodedPaths) {
    auto outcome = handle("GET", "/api/v1/devices", with_host({{"origin", kAllowed}}));
    const auto& reply = std::get<http::Reply>(outcome);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"devices":[{"path":"Dev%2F1%3Ax","product":"Korvel02"}]})");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // The reply names the origin it was made for, so a cache must not hand it to a page of another
    // origin.
    EXPECT_EQ(reply.header("Vary"), "Origin");
    // One interest was taken, and none is left once the reply is made: a list is a single look,
    // not a lasting demand.
    EXPECT_EQ(directory_.interests, 1);
    EXPECT_FALSE(directory_.demand.wanted());
    EXPECT_TRUE(directory_.acquisitions.empty());
}

// The event stream's head carries the device list's cross-origin headers, its body starts
// with the wallets as they are, and every open stream holds an interest and one of the places
// the server's admission gives out: 64 at a descriptor limit of 1,024.
TEST_F(RouteTreeTest, EventStreamsAreStreamedRepliesOfWhichAtMost64AreOpen) {
    auto answer = handle("GET", "/api/v1/events", with_host({{"origin", kAllowed}}));
    ASSERT_TRUE(std::holds_alternative<http::Streamed>(answer));
    // A reference into `answer`, so that resetting its body further down really closes this
    // stream.
    auto& first = std::get<http::Streamed>(answer);
    EXPECT_EQ(first.head.status, 200u);
    // Compared in order: the stream's own headers come first and those for the origin are added
    // behind them.
    EXPECT_EQ(first.head.headers, (Fields{{"Content-Type", "text/event-stream"},
                                          {"Cache-Control", "no-store"},
                                          {"Access-Control-Allow-Origin", kAllowed},
                                          {"Vary", "Origin"}}));
    EXPECT_EQ(first.head.body, "");
    // Must come without any change in the directory, which stays at version 7 here; otherwise
    // run() would wait forever.
    const auto event = run(first.body->next());
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->starts_with("id: 7\n")) << *event;
    EXPECT_TRUE(
        event->ends_with("\nevent: devices\ndata: "
                         R"({"devices":[{"path":"Dev%2F1%3Ax","product":"Korvel02","held":false,)"
                         R"("vendor_id":1003,"product_id":9219,"serial_number":null,"session":null,)"
                         R"("open_error":null}],"presence":"polling"})"
                         "\n\n"))
        << *event;
    EXPECT_TRUE(directory_.demand.wanted()) << "the stream holds the page's interest";

    std::vector<http::Answer> open;
    // Starts at 1 because `first` already holds a place: 1 + 63 = 64, and the next request finds
    // none left.
    for (int i = 1; i < 64; ++i) open.push_back(handle("GET", "/api/v1/events", with_host({})));
    for (const auto& a : open) EXPECT_TRUE(std::holds_alternative<http::Streamed>(a));
    auto refused = handle("GET", "/api/v1/events", with_host({}));
    ASSERT_TRUE(std::holds_alternative<http::Reply>(refused));
    const auto& reply = std::get<http::Reply>(refused);
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, "Too many event streams");
    EXPECT_EQ(reply.header("Retry-After"), "5");
    // This request named no origin, so there is none to allow.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), std::nullopt);
    // A page of an allowed origin may read when to come back.
    auto readable = handle("GET", "/api/v1/events", with_host({{"origin", kAllowed}}));
    const auto& told = std::get<http::Reply>(readable);
    EXPECT_EQ(told.status, 503u);
    EXPECT_EQ(told.header("Access-Control-Allow-Origin"), kAllowed);
    EXPECT_EQ(told.header("Access-Control-Expose-Headers"), "Retry-After");
    // Still 403 with every place taken: the origin is checked before a place is asked for.
    EXPECT_EQ(std::get<http::Reply>(handle("GET", "/api/v1/events", with_host({{"origin", kRefused}}))).status, 403u);
    // The place comes before the interest, so the requests refused above have left the count
    // alone.
    EXPECT_EQ(directory_.interests, 64) << "a refused stream takes no interest";

    // Destroying the body gives back both its place and its interest, although the answer itself
    // is still there.
    first.body.reset();  // the page went
    // The new stream is a temporary and closes at the end of this statement, so after the clear()
    // below no interest remains.
    EXPECT_TRUE(std::holds_alternative<http::Streamed>(handle("GET", "/api/v1/events", with_host({}))));
    open.clear();
    EXPECT_FALSE(directory_.demand.wanted());
}

TEST_F(RouteTreeTest, UpgradeTakesTheWalletOrRefusesWithNoSuchDevice) {
    // Not UTF-8 once decoded: refused before the page's interest is taken.
    auto refused = run(ws_upgrade("%FF", directory_));
    ASSERT_FALSE(refused);
    // std::get throws if the refusal is of any other kind, so this line checks the kind as well as
    // the value.
    EXPECT_EQ(std::get<error::WebError>(refused.error()), error::WebError::NoSuchDevice);
    EXPECT_EQ(directory_.interests, 0);
    EXPECT_TRUE(directory_.acquisitions.empty());
    // rfind with position 0 matches only at the start. SetUp emptied the sink, so the last record
    // comes from this upgrade.
    EXPECT_EQ(records().take().back().message.rfind("Failed to decode string: ", 0), 0u);

    // Not registered: an interest first, then refused.
    refused = run(ws_upgrade("no%2Fsuch", directory_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<error::WebError>(refused.error()), error::WebError::NoSuchDevice);
    // One interest in all: this upgrade took it, and the undecodable segment before it took none.
    EXPECT_EQ(directory_.interests, 1);

    auto taken = run(ws_upgrade(kWalletSegment, directory_));
    ASSERT_TRUE(taken);
    // "%FF" is missing from the list because it never reached the directory.
    EXPECT_EQ(directory_.acquisitions, (std::vector<std::string>{"no/such", kWallet}));
    // `taken` is still in scope and keeps the page's interest alive.
    EXPECT_TRUE(directory_.demand.wanted());
}

}  // namespace
}  // namespace korvel::web
