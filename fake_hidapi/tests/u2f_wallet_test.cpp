// The virtual wallet's U2F messages, driven through hidapi as the bridge drives them and
// checked as a relying party checks them, with OpenSSL's verification: the attestation
// certificate and signature of REGISTER, the signatures and counter of AUTHENTICATE in each
// control mode, foreign key handles, malformed requests and the owner's presence.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "hid_test_support.hpp"

namespace fake_hidapi::testing {
namespace {

using namespace std::chrono_literals;

// Channel id under which send frames every request of these tests.
const Bytes cid{0xFF, 0x00, 0xFF, 0x00};
// The MSG command with bit 7 set, which marks a message's first packet. respond expects the answer
// to carry the same value.
constexpr std::uint8_t cmd_msg = 0x83;
constexpr std::uint8_t ins_register = 0x01;
constexpr std::uint8_t ins_authenticate = 0x02;

// The three parameters have the 32-byte length of a SHA-256 digest and differ in content, so a
// signature made over the wrong one, or over two of them swapped, does not verify.
const Bytes challenge(32, 0xC1);
const Bytes application(32, 0xA1);
const Bytes other_application(32, 0xA2);

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Extended length encoding with Le, as browsers and python-fido2 send it.
Bytes apdu(std::uint8_t ins, std::uint8_t p1, const Bytes& data) {
    // The seven header bytes end in a zero and a two-byte length, high byte first: 64 bytes of
    // data give 00 00 40. Empty data still gets a zero length and Le, nine bytes in all.
    return concat({{0x00, ins, p1, 0x00, 0x00, static_cast<std::uint8_t>(data.size() >> 8),
                    static_cast<std::uint8_t>(data.size())},
                   data,
                   {0x00, 0x00}});
}

// The handle's length travels in one byte, so a handle may have at most 255 bytes. The challenge
// comes first here, while the signed message starts with the application.
Bytes authentication(const Bytes& app, const Bytes& handle) {
    return concat({challenge, app, {static_cast<std::uint8_t>(handle.size())}, handle});
}

// The status is the last two bytes, high byte first: 90 00 reads as 0x9000. A response too short
// to hold one gives 0, which no test expects.
std::uint16_t status_of(const Bytes& response) {
    return response.size() < 2 ? 0 : static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
}

Bytes data_of(const Bytes& response) { return Bytes(response.begin(), response.end() - 2); }

// OpenSSL's own verification, apart from the wallet's signing.
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// Null when OpenSSL refuses the point, which includes one that is not on the curve, so
// expect_attested can use this as a check of the point itself.
Key key_of_point(const Bytes& point) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The builder refers to the pushed buffers and copies them only here, so `point` must stay
    // alive up to this call.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Key(key);
}

// Hashes the message with SHA-256 and checks a DER-encoded ECDSA signature. OpenSSL returns 0 for
// a mismatch and may return a negative value for an error; comparing with 1 makes both false.
bool verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The fields stand in the order in which the response carries them, as copies that outlive it.
struct Registration {
    Bytes public_point;
    Bytes key_handle;
    Bytes certificate;
    Bytes signature;
};

// Splits REGISTER's response data as a relying party does; none when it is malformed.
std::optional<Registration> parse_registration(const Bytes& data) {
    // One leading byte, 65 bytes of uncompressed point and one byte of handle length make 67, so
    // data[66] may be read after this check.
    if (data.size() < 67 || data[0] != 0x05) return std::nullopt;
    Registration r;
    r.public_point.assign(data.begin() + 1, data.begin() + 66);
    // A handle of 64 bytes ends at 67 + 64 = 131, where the certificate begins. At least one byte
    // must follow the handle.
    const std::size_t handle_end = 67 + std::size_t{data[66]};
    if (data.size() <= handle_end) return std::nullopt;
    r.key_handle.assign(data.begin() + 67, data.begin() + static_cast<long>(handle_end));
    // The response gives no length for the certificate. d2i_X509 moves `der` past what it parsed,
    // and that is how the start of the signature is found; the parsed object itself is not needed.
    const unsigned char* der = data.data() + handle_end;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(data.size() - handle_end));
    if (!certificate) return std::nullopt;
    X509_free(certificate);
    r.certificate.assign(data.data() + handle_end, der);
    // Whatever follows the certificate counts as the signature, even nothing at all; verifies has
    // to judge it.
    r.signature.assign(der, data.data() + data.size());
    return r;
}

// The attestation as a relying party checks it: a P-256 certificate signed by its own key, whose
// key signed the registration.
void expect_attested(const Registration& r, const Bytes& app) {
    // d2i_X509 advances the pointer it is given, hence a local one.
    const unsigned char* der = r.certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &der, static_cast<long>(r.certificate.size())), X509_free);
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(certificate);
    // Borrowed from the certificate, which must outlive it; it must not be freed here.
    EVP_PKEY* attestation = X509_get0_pubkey(certificate.get());
    ASSERT_TRUE(attestation);
    EXPECT_TRUE(EVP_PKEY_is_a(attestation, "EC"));
    char group[32] = {};
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(attestation, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    // OpenSSL reports P-256 under its other name, prime256v1, although key_of_point may ask for it
    // as "P-256".
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(certificate.get(), attestation), 1);
    // The signed message opens with a zero byte, not the 0x05 of the response, and has the handle
    // before the point, the reverse of their order in the response.
    EXPECT_TRUE(verifies(attestation, concat({{0x00}, app, challenge, r.key_handle, r.public_point}), r.signature));
    EXPECT_TRUE(key_of_point(r.public_point)) << "the user's public key is no P-256 point";
}

class U2fWallet : public FakeBus {
protected:
    void SetUp() override {
        FakeBus::SetUp();
        dev = plug_wallet("wallet");
    }

    // Each call makes a responder of its own, so a second path gives a second wallet, as the test
    // of foreign handles needs.
    static Handle plug_wallet(const std::string& path) {
        plug({.path = path});
        set_responder(path, u2f_wallet_responder());
        return open(path);
    }

    static void send(hid_device* to, const Bytes& request) {
        // 65 is the 64-byte packet plus the report number that hidapi expects in front of it.
        for (const Bytes& packet : u2f_packets(cid, cmd_msg, request)) ASSERT_EQ(write_packet(to, packet), 65);
    }

    // The response to a request that the wallet answers at once.
    Bytes respond(const Bytes& request) {
        send(dev.get(), request);
        // With a timeout of 0 the answer must already be there once the request is written.
        const std::optional<U2fMessage> answer = read_u2f_message(dev.get(), 0);
        EXPECT_TRUE(answer) << "no answer without a press";
        if (!answer) return {};
        EXPECT_EQ(answer->cmd, cmd_msg);
        return answer->payload;
    }

    // The response to a request that waits for the owner's press.
    static Bytes respond_on_press(hid_device* to, const std::string& path, const Bytes& request) {
        // The order is the test: nothing may be readable before the press, the press must find a
        // request waiting, and the answer must then be there without delay. `to` must be a handle
        // on the device at `path`.
        send(to, request);
        EXPECT_FALSE(read_u2f_message(to, 0)) << "answered before the press";
        EXPECT_TRUE(press(path));
        const std::optional<U2fMessage> answer = read_u2f_message(to, 0);
        EXPECT_TRUE(answer) << "no answer after the press";
        return answer ? answer->payload : Bytes{};
    }
    Bytes respond_on_press(const Bytes& request) { return respond_on_press(dev.get(), "wallet", request); }

    Registration register_with(const Bytes& app) {
        const Bytes response = respond_on_press(apdu(ins_register, 0x03, concat({challenge, app})));
        EXPECT_EQ(status_of(response), 0x9000);
        const std::optional<Registration> r = parse_registration(data_of(response));
        EXPECT_TRUE(r) << "malformed registration";
        // After a failure the test continues with empty fields, and the failure is already
        // recorded.
        return r.value_or(Registration{});
    }

    Handle dev;
};

TEST_F(U2fWallet, RegistersOnAPressInEachLengthEncoding) {
    const Bytes data = concat({challenge, application});
    struct Case {
        const char* encoding;
        Bytes request;
    };
    // 0x40 is the 64 bytes of challenge and application, written as 00 00 40 in the extended form
    // and as 40 in the short one. The second case also has P1 as 0 instead of 3 and must register
    // all the same.
    const Case cases[] = {
        {"extended, with Le", apdu(ins_register, 0x03, data)},
        {"extended, without Le", concat({{0x00, ins_register, 0x00, 0x00, 0x00, 0x00, 0x40}, data})},
        {"short, with Le", concat({{0x00, ins_register, 0x03, 0x00, 0x40}, data, {0x00}})},
        {"short, without Le", concat({{0x00, ins_register, 0x03, 0x00, 0x40}, data})},
    };
    // Empty at first, so the first comparison demands only that the handle is not empty.
    Bytes previous_handle;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const Bytes response = respond_on_press(c.request);
        ASSERT_EQ(status_of(response), 0x9000);
        const std::optional<Registration> r = parse_registration(data_of(response));
        ASSERT_TRUE(r);
        expect_attested(*r, application);
        EXPECT_NE(r->key_handle, previous_handle) << "each registration makes a key of its own";
        previous_handle = r->key_handle;
    }
    EXPECT_FALSE(press("wallet")) << "nothing waits once every request was answered";
}

TEST_F(U2fWallet, AuthenticatesInEachControlModeWithOneCounterForAllKeys) {
    const Registration first = register_with(application);
    const Registration second = register_with(other_application);
    struct Case {
        const Registration* registration;
        const Bytes* app;
        std::uint8_t control;
        // Chooses the helper, and with it whether an answer before the press is a failure or
        // required.
        bool waits_for_press;
        std::uint16_t status;
        std::uint8_t presence;  // the user-presence byte, when signed
    };
    // If the first signature carries counter n, the second carries n + 1, the check takes no step,
    // the other key's signature carries n + 2 and the last n + 3.
    const Case cases[] = {
        {&first, &application, 0x03, true, 0x9000, 0x01},   // enforce user presence and sign
        {&first, &application, 0x08, false, 0x9000, 0x00},  // sign without enforcing it
        {&first, &application, 0x07, false, 0x6985, 0},     // check only: "mine", signing nothing
        {&second, &other_application, 0x08, false, 0x9000, 0x00}, {&first, &application, 0x03, true, 0x9000, 0x01},
    };
    // Unset until the first signature, as the test assumes no starting value except that it is
    // above 0.
    std::optional<std::uint32_t> counter;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "control " << int(c.control));
        const Bytes request = apdu(ins_authenticate, c.control, authentication(*c.app, c.registration->key_handle));
        const Bytes response = c.waits_for_press ? respond_on_press(request) : respond(request);
        ASSERT_EQ(status_of(response), c.status);
        if (c.status != 0x9000) {
            EXPECT_EQ(response.size(), 2u);
            continue;
        }
        const Bytes data = data_of(response);
        // One presence byte and four counter bytes come before the signature, which must not be
        // empty.
        ASSERT_GT(data.size(), 5u);
        EXPECT_EQ(data[0], c.presence);
        const std::uint32_t now =
            std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 8 | data[4];
        if (counter) {
            EXPECT_EQ(now, *counter + 1) << "one step per signature, none for a check";
        }
        EXPECT_GT(now, 0u);
        counter = now;
        const Key key = key_of_point(c.registration->public_point);
        ASSERT_TRUE(key);
        // The five bytes are taken as received, so the signature must cover the very presence and
        // counter that were reported: 32 + 5 + 32 = 69 bytes.
        EXPECT_TRUE(verifies(key.get(), concat({*c.app, Bytes(data.begin(), data.begin() + 5), challenge}),
                             Bytes(data.begin() + 5, data.end())));
    }
}

TEST_F(U2fWallet, RefusesAKeyHandleNotItsOwnAtOnceInEveryMode) {
    const Registration own = register_with(application);
    Handle other = plug_wallet("other");
    // Same challenge and application as for `own`, so the wallet is the only difference.
    const Bytes others_response =
        respond_on_press(other.get(), "other", apdu(ins_register, 0x03, concat({challenge, application})));
    const std::optional<Registration> others = parse_registration(data_of(others_response));
    ASSERT_TRUE(others);
    Bytes altered = own.key_handle;
    // One flipped bit keeps the length, so the handle can be refused only for its content.
    altered[altered.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        const Bytes& app;
        Bytes handle;
    };
    const Case cases[] = {
        {"another wallet's", application, others->key_handle},
        {"its own, for another application", other_application, own.key_handle},
        {"its own, altered", application, altered},
        {"its own, cut short", application, Bytes(own.key_handle.begin(), own.key_handle.end() - 1)},
        {"empty", application, {}},
    };
    for (const Case& c : cases) {
        for (const std::uint8_t control : {0x03, 0x07, 0x08}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", control " << int(control));
            // All fifteen combinations get the same two bytes, so the answer does not tell why a
            // handle was refused. respond also fails if control 0x03 waits for a press first.
            EXPECT_EQ(respond(apdu(ins_authenticate, control, authentication(c.app, c.handle))), (Bytes{0x6A, 0x80}));
        }
    }
}

TEST_F(U2fWallet, AnswersMalformedRequestsAtOnceWithTheirStatus) {
    const Registration own = register_with(application);
    const Bytes good = authentication(application, own.key_handle);
    Bytes long_by_one = apdu(ins_authenticate, 0x03, good);
    // The extra byte goes before Le while the length in the header stays as it was, so three bytes
    // follow the data instead of two.
    long_by_one.insert(long_by_one.end() - 2, 0x00);
    struct Case {
        const char* what;
        Bytes request;
        Bytes response;
    };
    // Apart from the fault named, the AUTHENTICATE requests use the wallet's own handle. REGISTER
    // takes exactly 64 bytes, hence 63 and 65; the overlong length claims 64 bytes and sends two.
    const Case cases[] = {
        {"VERSION, bare", {0x00, 0x03, 0x00, 0x00}, {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}},
        {"VERSION, as python-fido2 sends it", apdu(0x03, 0, {}), {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}},
        {"shorter than a header", {0x00, 0x01, 0x03}, {0x67, 0x00}},
        {"REGISTER, a byte short", apdu(ins_register, 0x03, Bytes(63, 1)), {0x67, 0x00}},
        {"REGISTER, a byte over", apdu(ins_register, 0x03, Bytes(65, 1)), {0x67, 0x00}},
        {"AUTHENTICATE, handle longer than its length", long_by_one, {0x67, 0x00}},
        {"AUTHENTICATE, no handle length",
         apdu(ins_authenticate, 0x03, concat({challenge, application})),
         {0x67, 0x00}},
        {"a length above the bytes sent", {0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x40, 0x01, 0x02}, {0x67, 0x00}},
        {"AUTHENTICATE, unknown control byte", apdu(ins_authenticate, 0x05, good), {0x6A, 0x80}},
        {"another class", {0x80, 0x03, 0x00, 0x00}, {0x6E, 0x00}},
        {"another instruction", apdu(0x04, 0, {}), {0x6D, 0x00}},
    };
    for (const Case& c : cases) EXPECT_EQ(respond(c.request), c.response) << c.what;
}

TEST_F(U2fWallet, APressWithNothingWaitingCountsForNoLaterRequest) {
    EXPECT_FALSE(press("wallet"));
    // respond_on_press, inside this call, fails if the earlier press was remembered and the answer
    // came early.
    register_with(application);  // still waits for its own press
}

TEST_F(U2fWallet, WhatWaitsForAPressGoesWithTheLastHandleOrTheWallet) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get the handle by reference
        // in order to close it.
        void (*end)(Handle&);
    };
    const Case cases[] = {
        {"the last handle closes", [](Handle& handle) { handle.reset(); }},
        {"the wallet is unplugged",
         [](Handle& handle) {
             // The wallet goes while its handle is still open; closing first would only repeat the
             // case above.
             unplug("wallet");
             handle.reset();
             plug({.path = "wallet"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The request is left unanswered on purpose, so that something waits when the handle or
        // the wallet goes.
        send(dev.get(), apdu(ins_register, 0x03, concat({challenge, application})));
        c.end(dev);
        dev = open("wallet");
        // Neither the waiting request nor a late answer to it may show up on the new handle.
        EXPECT_FALSE(press("wallet"));
        EXPECT_FALSE(read_u2f_message(dev.get(), 0));
    }
}

TEST_F(U2fWallet, PressAfterAnswersByItselfAndWakesAReadBlockedBeforeIt) {
    press_after(0ms);
    send(dev.get(), apdu(ins_register, 0x03, concat({challenge, application})));
    EXPECT_TRUE(read_u2f_message(dev.get(), 0)) << "due at once";

    // An hour is far beyond the test's run, so only the press can bring this answer.
    press_after(1h);
    send(dev.get(), apdu(ins_register, 0x03, concat({challenge, application})));
    EXPECT_FALSE(read_u2f_message(dev.get(), 0));
    EXPECT_TRUE(press("wallet")) << "a press comes before the time";
    EXPECT_TRUE(read_u2f_message(dev.get(), 0));

    // The read blocks before the answer is due, and the due time wakes it: no press, nothing written.
    press_after(20ms);
    send(dev.get(), apdu(ins_register, 0x03, concat({challenge, application})));
    // The minute only bounds a failing run; the answer is due after about 20 ms.
    const std::optional<U2fMessage> answer = read_u2f_message(dev.get(), 60'000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(answer->payload), 0x9000);
}

}  // namespace
}  // namespace fake_hidapi::testing
