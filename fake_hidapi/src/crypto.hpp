#pragma once
// The virtual wallet's cryptography, every call into OpenSSL: P-256 keys and their ECDSA-SHA256
// signatures, a self-signed attestation certificate, random bytes, and sealing with AES-256-GCM.
// OpenSSL failing at any of these (out of memory, a broken installation) ends the process with
// OpenSSL's own text: a wallet that cannot sign is no wallet to test with.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fake_hidapi/control.hpp"

// OpenSSL's type, kept out of this header.
struct evp_pkey_st;

namespace fake_hidapi::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes random_bytes(std::size_t count);

class P256Key {
public:
    static P256Key generate();
    // The key of a private scalar; none for a scalar that is no P-256 private key.
    static std::optional<P256Key> from_private(const Bytes32& scalar);

    Bytes32 private_scalar() const;
    Bytes public_point() const;  // 65 bytes: 0x04, then x and y
    // An ECDSA signature of SHA-256(`message`), DER-encoded.
    Bytes sign(std::span<const std::uint8_t> message) const;
    // An X.509 certificate of this key, signed by itself, DER-encoded.
    Bytes self_signed_certificate(const std::string& common_name) const;

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    explicit P256Key(evp_pkey_st* key) : key_(key) {}

    std::unique_ptr<evp_pkey_st, Free> key_;
};

// AES-256-GCM under `key`, bound to `context`: a fresh 12-byte nonce, the cipher text, the 16-byte tag.
Bytes seal(const Bytes32& key, std::span<const std::uint8_t> context, std::span<const std::uint8_t> plain);
// What `seal` sealed with the same key and context; none for anything else.
std::optional<Bytes> unseal(const Bytes32& key, std::span<const std::uint8_t> context,
                            std::span<const std::uint8_t> sealed);

}  // namespace fake_hidapi::crypto
