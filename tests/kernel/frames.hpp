#pragma once
// U2F HID messages as the checks send them: single frames for the bridge's WebSocket and
// 64-byte packets for hidapi straight to the wallet.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kernel_tier {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPing = 0x81, kMsg = 0x83, kInit = 0x86, kWink = 0x88;

// A check that did not hold; its text says what was seen.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Channel id (big-endian) and command byte, or sequence number in a continuation packet.
inline void put_cid(std::uint8_t* out, std::uint32_t cid, std::uint8_t cmd_or_seq) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
    out[4] = cmd_or_seq;
}

inline void put_header(std::uint8_t* out, std::uint32_t cid, std::uint8_t cmd, std::size_t length) {
    put_cid(out, cid, cmd);
    out[5] = static_cast<std::uint8_t>(length >> 8);
    out[6] = static_cast<std::uint8_t>(length);
}

// Channel id, command byte, payload length, payload.
inline Bytes single_frame(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
    Bytes frame(7 + payload.size());
    put_header(frame.data(), cid, cmd, payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 7);
    return frame;
}

// The initialisation packet and the continuation packets of one message, 64 bytes each.
inline std::vector<Bytes> packets(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
    constexpr std::size_t kInitData = 57, kContData = 59;
    std::vector<Bytes> out{Bytes(64)};
    put_header(out[0].data(), cid, cmd, payload.size());
    std::size_t done = std::min(payload.size(), kInitData);
    std::copy_n(payload.begin(), done, out[0].begin() + 7);
    for (std::uint8_t seq = 0; done < payload.size(); ++seq) {
        Bytes& next = out.emplace_back(64);
        put_cid(next.data(), cid, seq);
        const std::size_t n = std::min(payload.size() - done, kContData);
        std::copy_n(payload.begin() + static_cast<long>(done), n, next.begin() + 5);
        done += n;
    }
    return out;
}

inline Bytes random_bytes(std::size_t n) {
    static std::mt19937 random(20261222);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// The first bytes and the size, for failure texts.
inline std::string show(const Bytes& bytes) {
    std::string out;
    char hex[4];
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 24); ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        out += hex;
    }
    if (bytes.size() > 24) out += "... ";
    return out + "(" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace kernel_tier
