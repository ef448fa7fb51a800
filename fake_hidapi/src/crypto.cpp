/*
 * Wraps OpenSSL's P-256 keys, certificates, random bytes and AES-256-GCM behind plain byte
 * containers. Results pass through `check` or `made`, which end the process on failure. Two
 * failures are instead returned as an empty result, because the caller's input can cause them: a
 * scalar that makes no key, and sealed bytes whose tag does not match. OpenSSL objects are held by
 * owning pointers, so early returns free them too. `seal` and `unseal` must agree on one layout:
 * nonce, cipher text, tag.
 */
#include "crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace fake_hidapi::crypto {
namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

// Prints OpenSSL's queued errors as well, which is why expected failures elsewhere clear that
// queue: otherwise their text would turn up here under an unrelated call.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fake_hidapi: OpenSSL: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// OpenSSL reports failure as 0 or a negative number depending on the function, so both count.
// Calls that return a length pass through here as well.
void check(int result, const char* what) {
    if (result <= 0) fail(what);
}

// Hands the pointer back unchanged and takes no ownership, so it serves both new objects and
// pointers into an object that someone else owns.
template <typename T>
T* made(T* made, const char* what) {
    if (!made) fail(what);
    return made;
}

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and works for whichever type that function accepts.
template <auto free_function>
struct Freer {
    template <typename T>
    void operator()(T* p) const {
        free_function(p);
    }
};
template <typename T, auto free_function>
using Owned = std::unique_ptr<T, Freer<free_function>>;

using Bignum = Owned<BIGNUM, BN_clear_free>;
using Certificate = Owned<X509, X509_free>;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

// OpenSSL takes many lengths as int, so a size passed here must fit in one.
int int_size(std::size_t size) { return static_cast<int>(size); }

}  // namespace

Bytes random_bytes(std::size_t count) {
    Bytes bytes(count);
    check(RAND_bytes(bytes.data(), int_size(count)), "RAND_bytes");
    return bytes;
}

void P256Key::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

P256Key P256Key::generate() { return P256Key(made(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "keygen")); }

std::optional<P256Key> P256Key::from_private(const Bytes32& scalar) {
    const Bignum secret(made(BN_bin2bn(scalar.data(), int_size(scalar.size()), nullptr), "BN_bin2bn"));
    const ParamBuilder builder(made(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0), "group");
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()), "private key");
    const Params params(made(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));
    const KeyContext context(made(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EVP_PKEY_CTX_new_from_name"));
    check(EVP_PKEY_fromdata_init(context.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* key = nullptr;
    // The scalar comes from the caller, so a refusal here is an answer and not a fatal error. The
    // error queue is emptied to keep it out of later reports.
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    return P256Key(key);
}

Bytes32 P256Key::private_scalar() const {
    // Starting from null makes OpenSSL allocate the number, which `secret` then owns and wipes
    // when freeing it.
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw), "EVP_PKEY_get_bn_param");
    const Bignum secret(raw);
    Bytes32 scalar;
    // Pads with zeros on the left, so a scalar whose first byte is zero still fills 32 bytes and
    // reads back as the same number.
    check(BN_bn2binpad(secret.get(), scalar.data(), int_size(scalar.size())), "BN_bn2binpad");
    return scalar;
}

Bytes P256Key::public_point() const {
    Bytes point(65);
    std::size_t size = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                          &size),
          "public key");
    point.resize(size);
    return point;
}

Bytes P256Key::sign(std::span<const std::uint8_t> message) const {
    const DigestContext context(made(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()), "EVP_DigestSignInit");
    std::size_t size = 0;
    // Without a buffer this only asks for the largest possible size. A DER signature varies in
    // length, so the second call reports the real one and the buffer is cut to it.
    check(EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()), "EVP_DigestSign");
    Bytes signature(size);
    check(EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()), "EVP_DigestSign");
    signature.resize(size);
    return signature;
}

Bytes P256Key::self_signed_certificate(const std::string& common_name) const {
    const Certificate certificate(made(X509_new(), "X509_new"));
    X509* x = certificate.get();
    check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
    // A random positive serial number, as a certificate authority gives.
    Bytes serial = random_bytes(16);
    // Clears the top bit, for example 0xC3 becomes 0x43, so the number fits in 16 bytes as a
    // signed DER integer.
    serial[0] &= 0x7F;
    const Bignum number(made(BN_bin2bn(serial.data(), int_size(serial.size()), nullptr), "BN_bin2bn"));
    // Writes into the certificate's own serial number field. The returned pointer is only checked,
    // since the certificate owns it.
    made(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)), "BN_to_ASN1_INTEGER");
    made(X509_gmtime_adj(X509_getm_notBefore(x), 0), "X509_gmtime_adj");
    // Valid for 7300 days from now, leap days not counted.
    made(X509_time_adj_ex(X509_getm_notAfter(x), 20 * 365, 0, nullptr), "X509_time_adj_ex");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    // The issuer is copied from the subject, so the name must be complete by now. Signing comes
    // last because the signature covers the fields set before it.
    check(X509_set_issuer_name(x, name), "X509_set_issuer_name");
    check(X509_set_pubkey(x, key_.get()), "X509_set_pubkey");
    check(X509_sign(x, key_.get(), EVP_sha256()), "X509_sign");
    const int size = i2d_X509(x, nullptr);
    check(size, "i2d_X509");
    Bytes der(static_cast<std::size_t>(size));
    // i2d_X509 moves the pointer it is given past what it wrote, so it gets a copy of the buffer's
    // start.
    unsigned char* out = der.data();
    check(i2d_X509(x, &out), "i2d_X509");
    return der;
}

Bytes seal(const Bytes32& key, std::span<const std::uint8_t> context, std::span<const std::uint8_t> plain) {
    // The nonce is drawn first and stays in front when the buffer grows: 32 bytes of plain text
    // give 12 + 32 + 16 = 60 bytes.
    Bytes sealed = random_bytes(nonce_size);
    sealed.resize(nonce_size + plain.size() + tag_size);
    const CipherContext cipher(made(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    int size = 0;
    check(EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()), "EncryptInit");
    // With no output buffer the bytes are authenticated but not encrypted or stored. This has to
    // come before the text, and `unseal` must supply the same context.
    check(EVP_EncryptUpdate(cipher.get(), nullptr, &size, context.data(), int_size(context.size())), "EncryptUpdate");
    std::uint8_t* text = sealed.data() + nonce_size;
    check(EVP_EncryptUpdate(cipher.get(), text, &size, plain.data(), int_size(plain.size())), "EncryptUpdate");
    // In GCM this adds no cipher text but completes the tag, which can be read only afterwards.
    check(EVP_EncryptFinal_ex(cipher.get(), text + size, &size), "EncryptFinal");
    check(EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, int_size(tag_size), text + plain.size()),
          "GCM_GET_TAG");
    return sealed;
}

std::optional<Bytes> unseal(const Bytes32& key, std::span<const std::uint8_t> context,
                            std::span<const std::uint8_t> sealed) {
    // Fewer than 28 bytes cannot hold a nonce and a tag. Exactly 28 is an empty text, still
    // checked by its tag.
    if (sealed.size() < nonce_size + tag_size) return std::nullopt;
    const std::span<const std::uint8_t> text = sealed.subspan(nonce_size, sealed.size() - nonce_size - tag_size);
    // Copied because OpenSSL's control call takes a pointer to non-const bytes.
    Bytes tag(sealed.end() - tag_size, sealed.end());
    Bytes plain(text.size());
    const CipherContext cipher(made(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    int size = 0;
    check(EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()), "DecryptInit");
    check(EVP_DecryptUpdate(cipher.get(), nullptr, &size, context.data(), int_size(context.size())), "DecryptUpdate");
    // This text is not yet authenticated, so it must not leave the function before the final step
    // has accepted the tag.
    check(EVP_DecryptUpdate(cipher.get(), plain.data(), &size, text.data(), int_size(text.size())), "DecryptUpdate");
    check(EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, int_size(tag_size), tag.data()), "GCM_SET_TAG");
    // The tag decides: anything not sealed under this key and context fails here.
    if (EVP_DecryptFinal_ex(cipher.get(), plain.data() + size, &size) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    return plain;
}

}  // namespace fake_hidapi::crypto
