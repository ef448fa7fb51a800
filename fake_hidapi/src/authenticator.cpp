/*
 * Turns one raw U2F request into its response: the bytes are split into a command, its class and
 * instruction bytes choose a handler, and the answer ends in a two-byte status word. Registration
 * seals the new private key into the key handle it returns, and authentication gets the key back
 * from that handle, so the two share the sealing key and no table of registrations. The signature
 * counter is the one thing a request changes, and nothing here locks it, so calls on one object
 * must come one at a time.
 */
#include "authenticator.hpp"

#include <optional>
#include <span>

namespace fake_hidapi {
namespace {

constexpr std::uint8_t ins_register = 0x01;
constexpr std::uint8_t ins_authenticate = 0x02;
constexpr std::uint8_t ins_version = 0x03;

// AUTHENTICATE's control byte, in P1.
constexpr std::uint8_t check_only = 0x07;
constexpr std::uint8_t enforce_presence = 0x03;
constexpr std::uint8_t dont_enforce_presence = 0x08;

constexpr std::uint16_t sw_no_error = 0x9000;
constexpr std::uint16_t sw_conditions_not_satisfied = 0x6985;  // also check-only's "yes, mine"
constexpr std::uint16_t sw_wrong_data = 0x6A80;
constexpr std::uint16_t sw_wrong_length = 0x6700;
constexpr std::uint16_t sw_cla_not_supported = 0x6E00;
constexpr std::uint16_t sw_ins_not_supported = 0x6D00;

constexpr std::size_t parameter_size = 32;  // the challenge and the application: SHA-256 hashes

struct Apdu {
    std::uint8_t cla, ins, p1, p2;
    Bytes data;
};

// A command APDU in short or extended length encoding; none when its lengths do not add up.
std::optional<Apdu> parse(const Bytes& message) {
    if (message.size() < 4) return std::nullopt;
    Apdu apdu{message[0], message[1], message[2], message[3], {}};
    const std::size_t rest = message.size() - 4;
    std::size_t header = 0, length = 0, le_size = 0;
    if (rest == 0) return apdu;
    // A REGISTER with 64 data bytes has 00 00 40 here and is 71 bytes long, or 73 with Le. In the
    // short form it has the single byte 40 and is 69 or 70 bytes long.
    if (message[4] == 0 && rest >= 3) {  // extended: a zero byte, then two-byte lengths
        if (rest == 3) return apdu;      // Le alone
        header = 7;
        length = (std::size_t{message[5]} << 8) | message[6];
        le_size = 2;
    } else {
        if (rest == 1) return apdu;  // Le alone
        header = 5;
        length = message[4];
        le_size = 1;
    }
    const std::size_t tail = message.size() - header;
    // The data must end the message or be followed by exactly one Le field. Le's value is not
    // read, so it never shortens an answer.
    if (tail != length && tail != length + le_size) return std::nullopt;
    apdu.data.assign(message.begin() + static_cast<long>(header), message.begin() + static_cast<long>(header + length));
    return apdu;
}

void append(Bytes& to, std::span<const std::uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The status goes high byte first: 0x6985 is sent as 69 85. Presence defaults to false, so an
// error answer never waits for the button.
Authenticator::Response with_status(Bytes message, std::uint16_t status, bool needs_presence = false) {
    message.push_back(static_cast<std::uint8_t>(status >> 8));
    message.push_back(static_cast<std::uint8_t>(status));
    return {std::move(message), needs_presence};
}

Authenticator::Response status(std::uint16_t status) { return with_status({}, status); }

}  // namespace

// The certificate is made from the attestation key, so the key must stay declared before it in the
// class: members are initialised in the order of their declaration.
Authenticator::Authenticator()
    : attestation_key_(crypto::P256Key::generate()),
      attestation_certificate_(attestation_key_.self_signed_certificate("Korvel02 virtual wallet")) {
    const Bytes secret = crypto::random_bytes(sealing_key_.size());
    std::copy(secret.begin(), secret.end(), sealing_key_.begin());
}

Authenticator::Response Authenticator::respond(const Bytes& request) {
    const std::optional<Apdu> apdu = parse(request);
    if (!apdu) return status(sw_wrong_length);
    if (apdu->cla != 0) return status(sw_cla_not_supported);
    switch (apdu->ins) {
        case ins_register: return register_key(apdu->data);
        case ins_authenticate: return authenticate(apdu->p1, apdu->data);
        case ins_version: return with_status({'U', '2', 'F', '_', 'V', '2'}, sw_no_error);
        default: return status(sw_ins_not_supported);
    }
}

Authenticator::Response Authenticator::register_key(const Bytes& data) {
    if (data.size() != 2 * parameter_size) return status(sw_wrong_length);
    const std::span<const std::uint8_t> challenge(data.data(), parameter_size);
    const std::span<const std::uint8_t> application(data.data() + parameter_size, parameter_size);
    // This key object is gone when the method returns; the sealed handle is then the only copy of
    // the private key.
    const crypto::P256Key key = crypto::P256Key::generate();
    // The handle carries the key itself, sealed to this wallet and this application.
    const Bytes handle = crypto::seal(sealing_key_, application, key.private_scalar());
    const Bytes point = key.public_point();
    // The signature covers the application before the challenge, the reverse of their order in the
    // request. A verifier rebuilds these same bytes, so their order is fixed.
    Bytes attested{0x00};
    append(attested, application);
    append(attested, challenge);
    append(attested, handle);
    append(attested, point);
    Bytes message{0x05};
    append(message, point);
    // The length has one byte, so a sealed handle must not exceed 255 bytes.
    message.push_back(static_cast<std::uint8_t>(handle.size()));
    append(message, handle);
    append(message, attestation_certificate_);
    append(message, attestation_key_.sign(attested));
    return with_status(std::move(message), sw_no_error, true);
}

Authenticator::Response Authenticator::authenticate(std::uint8_t control, const Bytes& data) {
    // The first test makes sure that the handle's length byte, at offset 64, is there before the
    // second reads it. A 64-byte handle needs 64 + 1 + 64 = 129 bytes in all.
    if (data.size() <= 2 * parameter_size || data.size() != 2 * parameter_size + 1 + data[2 * parameter_size])
        return status(sw_wrong_length);
    if (control != check_only && control != enforce_presence && control != dont_enforce_presence)
        return status(sw_wrong_data);
    const std::span<const std::uint8_t> challenge(data.data(), parameter_size);
    const std::span<const std::uint8_t> application(data.data() + parameter_size, parameter_size);
    const std::span<const std::uint8_t> handle(data.data() + 2 * parameter_size + 1, data[2 * parameter_size]);
    // Another wallet's handle, or this wallet's for another application, does not unseal.
    const std::optional<Bytes> scalar = crypto::unseal(sealing_key_, application, handle);
    if (!scalar || scalar->size() != sizeof(crypto::Bytes32)) return status(sw_wrong_data);
    // Must come before the counter is raised: check-only asks whether the handle belongs here and
    // uses up no signature.
    if (control == check_only) return status(sw_conditions_not_satisfied);
    crypto::Bytes32 secret;
    std::copy(scalar->begin(), scalar->end(), secret.begin());
    const std::optional<crypto::P256Key> key = crypto::P256Key::from_private(secret);
    if (!key) return status(sw_wrong_data);
    const bool presence = control == enforce_presence;
    // Raised before use, so the first signature carries 1. It counts even if the owner never
    // presses the button.
    ++counter_;
    Bytes message{presence ? std::uint8_t{0x01} : std::uint8_t{0x00}};
    // High byte first: a counter of 258 gives 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(counter_ >> shift));
    // Copied while the message holds just the presence byte and the counter; the signature is
    // appended to the message only afterwards.
    Bytes signed_data(application.begin(), application.end());
    append(signed_data, message);
    append(signed_data, challenge);
    append(message, key->sign(signed_data));
    return with_status(std::move(message), sw_no_error, presence);
}

}  // namespace fake_hidapi
