"""The virtual wallet's U2F through the real bridge, checked by an implementation of its own:
python-fido2 speaks U2F HID and U2F's raw messages to it over a page's WebSocket and verifies
what it answers (with python-cryptography): the attestation of REGISTER, the signatures and
counter of AUTHENTICATE in each control mode, a foreign key handle, and the owner's press."""
import concurrent.futures
import hashlib
import struct

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec
from fido2.ctap1 import APDU, ApduError, Ctap1, SignatureData
from fido2.hid import CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor

from test_relay import TIMEOUT, Pages, encoded

PATH = "virtual/korvel02-1"
APP = hashlib.sha256(b"https://korvel02.example").digest()
OTHER_APP = hashlib.sha256(b"https://walletdeck.example").digest()
PACKET = 64


def client_param(n):
    return hashlib.sha256(b'{"typ":"navigator.id.finishEnrollment","challenge":"%d"}' % n).digest()


class ThroughTheBridge(CtapHidConnection):
    """fido2's packets through a page's WebSocket: each message fido2 writes goes to the bridge as
    one single frame, and the frame that answers it comes back cut into packets."""

    def __init__(self, page):
        self.page = page
        self.message = b""
        self.to_read = []

    def write_packet(self, data):
        data = bytes(data)
        self.message += data if not self.message else data[5:]
        length = struct.unpack_from(">H", self.message, 5)[0]
        if len(self.message) - 7 >= length:
            self.page.send(self.message[:7 + length])
            self.message = b""
            answer = self.page.recv()
            head, payload = answer[:7], answer[7:]
            self.to_read = [(head + payload[:PACKET - 7]).ljust(PACKET, b"\0")]
            for seq, offset in enumerate(range(PACKET - 7, len(payload), PACKET - 5)):
                self.to_read.append((head[:4] + bytes([seq]) + payload[offset:offset + PACKET - 5]).ljust(PACKET, b"\0"))

    def read_packet(self):
        return self.to_read.pop(0)

    def close(self):
        pass


@pytest.fixture
def wallet(played_bridge):
    """(Ctap1 on the virtual wallet through the bridge, FakeHid, a runner for calls that wait for a press)."""
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="u2f")])
    bridge.wait_for_log(f"Found Korvel02 at {PATH}!", timeout=TIMEOUT)
    pages = Pages()
    page = pages.open(bridge, encoded(PATH))
    ctap1 = Ctap1(CtapHidDevice(HidDescriptor(PATH, 0x03EB, 0x2403, PACKET, PACKET), ThroughTheBridge(page)))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        def on_press(call, *args):
            """Runs a call that the wallet answers on its owner's press, and presses once the request is in."""
            pending = pool.submit(call, *args)
            # A press before the request is in finds nothing waiting, and does nothing.
            assert fake.wait_until(lambda: fake.press(PATH), timeout=TIMEOUT), "nothing waited for the press"
            return pending.result(TIMEOUT)
        yield ctap1, fake, on_press
    pages.close()


def test_registration_is_attested_by_a_self_signed_p256_certificate(wallet):
    ctap1, _, on_press = wallet
    registration = on_press(ctap1.register, client_param(1), APP)
    registration.verify(APP, client_param(1))  # fido2's own check, with the certificate's key
    certificate = x509.load_der_x509_certificate(registration.certificate)
    key = certificate.public_key()
    assert isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name == "secp256r1"
    key.verify(certificate.signature, certificate.tbs_certificate_bytes, ec.ECDSA(certificate.signature_hash_algorithm))
    ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), registration.public_key)


def test_authentication_in_each_control_mode_signs_with_a_counter_that_grows(wallet):
    ctap1, fake, on_press = wallet
    registration = on_press(ctap1.register, client_param(1), APP)
    handle = registration.key_handle
    counters = []
    # Enforcing presence: answered on the press, presence confirmed.
    signed = on_press(ctap1.authenticate, client_param(2), APP, handle)
    signed.verify(APP, client_param(2), registration.public_key)
    assert signed.user_presence == 0x01
    counters.append(signed.counter)
    # Without enforcing it: answered at once, presence not confirmed.
    data = client_param(3) + APP + bytes([len(handle)]) + handle
    signed = SignatureData(ctap1.send_apdu(ins=Ctap1.INS.AUTHENTICATE, p1=0x08, data=data))
    signed.verify(APP, client_param(3), registration.public_key)
    assert signed.user_presence == 0x00
    counters.append(signed.counter)
    # Check only: "mine", signing nothing; the counter does not move.
    with pytest.raises(ApduError) as check:
        ctap1.authenticate(client_param(4), APP, handle, check_only=True)
    assert check.value.code == APDU.USE_NOT_SATISFIED
    signed = on_press(ctap1.authenticate, client_param(5), APP, handle)
    signed.verify(APP, client_param(5), registration.public_key)
    counters.append(signed.counter)
    assert counters == [counters[0], counters[0] + 1, counters[0] + 2] and counters[0] > 0
    assert not fake.press(PATH), "nothing is left waiting"


@pytest.mark.parametrize("check_only", [False, True], ids=["sign", "check-only"])
def test_a_key_handle_not_its_own_is_refused_at_once(wallet, check_only):
    ctap1, _, on_press = wallet
    registration = on_press(ctap1.register, client_param(1), APP)
    for app, handle in [(OTHER_APP, registration.key_handle), (APP, bytes(len(registration.key_handle)))]:
        with pytest.raises(ApduError) as refused:
            ctap1.authenticate(client_param(2), app, handle, check_only=check_only)
        assert refused.value.code == APDU.WRONG_DATA
