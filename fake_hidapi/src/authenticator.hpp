#pragma once
// The U2F authenticator inside a virtual wallet: the raw messages (ISO 7816-4 APDUs) that U2F
// HID MSG carries, answered as a real U2F token answers them. VERSION says "U2F_V2"; REGISTER
// makes a P-256 key pair for the application and answers with it, its key handle, the wallet's
// attestation certificate and the attestation signature; AUTHENTICATE signs with the key of one
// of its own key handles and the wallet's counter. Key handles are sealed with a secret of the
// wallet's, so the wallet keeps nothing per registration.
#include <cstdint>

#include "crypto.hpp"
#include "fake_hidapi/control.hpp"

namespace fake_hidapi {

class Authenticator {
public:
    // Makes the wallet's attestation key and certificate and its sealing secret.
    Authenticator();

    struct Response {
        Bytes message;        // the response data, then the status word
        bool needs_presence;  // only the owner's press may send it
    };
    Response respond(const Bytes& request);

private:
    Response register_key(const Bytes& data);
    Response authenticate(std::uint8_t control, const Bytes& data);

    crypto::P256Key attestation_key_;
    Bytes attestation_certificate_;
    crypto::Bytes32 sealing_key_;
    std::uint32_t counter_ = 0;  // one for every key, as most tokens keep it
};

}  // namespace fake_hidapi
