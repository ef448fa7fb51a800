// The devices that answer by themselves: an echo device and a virtual Korvel02 wallet
// speaking the FIDO U2F HID protocol, its messages answered by its U2F authenticator.
#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "authenticator.hpp"
#include "fake_hidapi/control.hpp"

namespace fake_hidapi {
namespace {

// Every report of the wallet has this size. The report id that precedes it in a write is not
// counted.
constexpr std::size_t packet_size = 64;
// A first packet spends 4 bytes on the channel, 1 on the command and 2 on the length, which leaves
// 57.
constexpr std::size_t init_data = packet_size - 7;
// A continuation packet has 4 channel bytes and 1 sequence byte but no length, which leaves 59.
constexpr std::size_t cont_data = packet_size - 5;
// Sequence numbers must stay below 0x80, so at most 128 continuation packets can follow: 57 + 128
// * 59.
constexpr std::size_t max_payload = init_data + 128 * cont_data;  // 7609

// The commands all have the top bit set. That bit tells a first packet from a continuation, which
// carries its sequence number in the same byte.
constexpr std::uint8_t cmd_ping = 0x81;
constexpr std::uint8_t cmd_msg = 0x83;
constexpr std::uint8_t cmd_init = 0x86;
constexpr std::uint8_t cmd_wink = 0x88;
constexpr std::uint8_t cmd_error = 0xBF;

constexpr std::uint8_t err_invalid_cmd = 0x01;
constexpr std::uint8_t err_invalid_len = 0x03;
constexpr std::uint8_t err_invalid_seq = 0x04;

using Cid = std::array<std::uint8_t, 4>;

// The packet of a written report: the bytes after the report id.
Bytes packet_of(const Bytes& written) {
    // There is no report id to skip here, and begin() + 1 would be out of range. Both responders
    // answer the empty packet with nothing.
    if (written.empty()) return {};
    // Cuts at 64 bytes after the id but never pads, so a 10-byte write gives a 9-byte packet.
    return Bytes(written.begin() + 1, written.begin() + static_cast<long>(std::min(written.size(), packet_size + 1)));
}

// Splits a payload into zero-padded packets. 100 bytes become 57 in the first packet and 43 in a
// continuation with sequence 0. An empty payload still gives one packet, which is how a wink is
// answered.
std::vector<Bytes> frame(const Cid& cid, std::uint8_t cmd, const Bytes& payload) {
    std::vector<Bytes> packets;
    Bytes first(packet_size, 0);
    std::copy(cid.begin(), cid.end(), first.begin());
    first[4] = cmd;
    // High byte first: a length of 300 is sent as 0x01, 0x2C.
    first[5] = static_cast<std::uint8_t>(payload.size() >> 8);
    first[6] = static_cast<std::uint8_t>(payload.size());
    std::size_t offset = std::min(payload.size(), init_data);
    std::copy_n(payload.begin(), offset, first.begin() + 7);
    packets.push_back(std::move(first));
    for (std::uint8_t seq = 0; offset < payload.size(); ++seq) {
        Bytes next(packet_size, 0);
        std::copy(cid.begin(), cid.end(), next.begin());
        next[4] = seq;
        const std::size_t n = std::min(payload.size() - offset, cont_data);
        std::copy_n(payload.begin() + static_cast<long>(offset), n, next.begin() + 5);
        offset += n;
        packets.push_back(std::move(next));
    }
    return packets;
}

std::vector<Bytes> error(const Cid& cid, std::uint8_t code) { return frame(cid, cmd_error, {code}); }

class Wallet {
public:
    Answers on_packet(const Bytes& packet) {
        if (packet.size() < 7) return {};  // too short to carry a header
        const Cid cid{packet[0], packet[1], packet[2], packet[3]};
        auto pending = requests_.find(cid);
        // A packet without the init bit continues a request, if one is under way.
        if (pending != requests_.end() && packet[4] < 0x80) {
            Request& request = pending->second;
            if (packet[4] != request.next_seq) {
                requests_.erase(pending);
                return error(cid, err_invalid_seq);
            }
            ++request.next_seq;
            take(request, packet, 5);
            return finish_if_complete(cid, pending);
        }
        const std::size_t length = (std::size_t{packet[5]} << 8) | packet[6];
        if (length > max_payload) {
            if (pending != requests_.end()) requests_.erase(pending);
            return error(cid, err_invalid_len);
        }
        Request& request = requests_[cid] = Request{packet[4], length, {}, 0};
        take(request, packet, 7);
        return finish_if_complete(cid, requests_.find(cid));
    }

private:
    struct Request {
        std::uint8_t cmd;
        std::size_t length;
        Bytes payload;
        std::uint8_t next_seq;
    };

    // Copies no more than the request still lacks, so padding never reaches the payload. With
    // length 60, the first packet gives 57 bytes and the next only 3 of its 59.
    static void take(Request& request, const Bytes& packet, std::size_t from) {
        const std::size_t n = std::min(request.length - request.payload.size(), packet.size() - from);
        request.payload.insert(request.payload.end(), packet.begin() + static_cast<long>(from),
                               packet.begin() + static_cast<long>(from + n));
    }

    Answers finish_if_complete(const Cid& cid, std::map<Cid, Request>::iterator it) {
        if (it->second.payload.size() < it->second.length) return {};
        const Request request = std::move(it->second);
        requests_.erase(it);
        return answer(cid, request.cmd, request.payload);
    }

    Answers answer(const Cid& cid, std::uint8_t cmd, const Bytes& payload) {
        switch (cmd) {
            case cmd_ping: return frame(cid, cmd, payload);
            case cmd_wink: return frame(cid, cmd, {});
            case cmd_init: return init(cid, payload);
            case cmd_msg: return message(cid, payload);
            default: return error(cid, err_invalid_cmd);
        }
    }

    Answers message(const Cid& cid, const Bytes& request) {
        const Authenticator::Response response = authenticator_.respond(request);
        Answers answers;
        (response.needs_presence ? answers.on_press : answers.now) = frame(cid, cmd_msg, response.message);
        return answers;
    }

    // Replies on the asking channel with 17 bytes: the 8-byte nonce, the new channel in 4 and the
    // 5 version and capability bytes.
    std::vector<Bytes> init(const Cid& cid, const Bytes& nonce) {
        if (nonce.size() != 8) return error(cid, err_invalid_len);
        Bytes reply = nonce;
        ++last_channel_;
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(last_channel_ >> shift));
        const std::uint8_t protocol_version = 2, major = 1, minor = 5, build = 0, capabilities = 0x01;  // can wink
        reply.insert(reply.end(), {protocol_version, major, minor, build, capabilities});
        return frame(cid, cmd_init, reply);
    }

    Authenticator authenticator_;
    std::map<Cid, Request> requests_;
    // Raised before use, so the first channel handed out is 1, sent as 00 00 00 01.
    std::uint32_t last_channel_ = 0;
};

}  // namespace

Responder echo_responder() {
    return [](const Bytes& written) -> Answers {
        Bytes packet = packet_of(written);
        return packet.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{std::move(packet)};
    };
}

Responder u2f_wallet_responder() {
    // The bus calls a device's responder under its lock, so the wallet's state needs none.
    auto wallet = std::make_shared<Wallet>();
    // Copies of this lambda share one wallet, while each call of u2f_wallet_responder makes a new
    // one.
    return [wallet](const Bytes& written) { return wallet->on_packet(packet_of(written)); };
}

}  // namespace fake_hidapi
