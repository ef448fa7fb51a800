#pragma once
// What the fake's own tests share: a fresh bus per test and owned hidapi handles.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidapi.h>

#include "fake_hidapi/control.hpp"

namespace fake_hidapi::testing {

struct CloseHandle {
    void operator()(hid_device* dev) const { hid_close(dev); }
};
using Handle = std::unique_ptr<hid_device, CloseHandle>;

inline Handle open(const std::string& path) { return Handle(hid_open_path(path.c_str())); }

inline std::wstring library_error() { return hid_error(nullptr); }

// Writes one 64-byte packet as hidapi expects it: report id 0 first.
inline int write_packet(hid_device* dev, const Bytes& packet) {
    Bytes report(65, 0);
    std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), 64), report.begin() + 1);
    return hid_write(dev, report.data(), report.size());
}

inline Bytes read_packet(hid_device* dev, std::size_t length = 64) {
    Bytes buffer(length, 0);
    const int n = hid_read(dev, buffer.data(), buffer.size());
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
}

// A U2F HID message cut into packets, written independently of the responder's framing.
inline std::vector<Bytes> u2f_packets(const Bytes& cid, std::uint8_t cmd, const Bytes& payload) {
    std::vector<Bytes> out;
    std::size_t offset = 0;
    for (int seq = -1; seq < 0 || offset < payload.size(); ++seq) {
        Bytes packet = cid;
        if (seq < 0) {
            packet.insert(packet.end(), {cmd, static_cast<std::uint8_t>(payload.size() >> 8),
                                         static_cast<std::uint8_t>(payload.size())});
        } else {
            packet.push_back(static_cast<std::uint8_t>(seq));
        }
        const std::size_t n = std::min(payload.size() - offset, 64 - packet.size());
        packet.insert(packet.end(), payload.begin() + static_cast<long>(offset),
                      payload.begin() + static_cast<long>(offset + n));
        offset += n;
        packet.resize(64, 0);
        out.push_back(packet);
    }
    return out;
}

struct U2fMessage {
    Bytes cid;
    std::uint8_t cmd;
    Bytes payload;
};

// Reads one U2F HID message back, checking its framing packet by packet; none when its first
// packet does not come within `timeout_ms` (-1: waits for it).
inline std::optional<U2fMessage> read_u2f_message(hid_device* dev, int timeout_ms = -1) {
    Bytes first(64, 0);
    const int n = hid_read_timeout(dev, first.data(), first.size(), timeout_ms);
    if (n <= 0) return std::nullopt;
    EXPECT_EQ(n, 64);
    U2fMessage message{Bytes(first.begin(), first.begin() + 4), first[4], {}};
    const std::size_t length = (std::size_t{first[5]} << 8) | first[6];
    message.payload.assign(first.begin() + 7, first.begin() + 7 + static_cast<long>(std::min<std::size_t>(length, 57)));
    for (std::uint8_t seq = 0; message.payload.size() < length; ++seq) {
        const Bytes next = read_packet(dev);
        EXPECT_EQ(next.size(), 64u);
        if (next.size() < 64) return std::nullopt;
        EXPECT_EQ(Bytes(next.begin(), next.begin() + 4), message.cid);
        EXPECT_EQ(next[4], seq);
        const std::size_t n = std::min<std::size_t>(length - message.payload.size(), 59);
        message.payload.insert(message.payload.end(), next.begin() + 5, next.begin() + 5 + static_cast<long>(n));
    }
    return message;
}

class FakeBus : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

}  // namespace fake_hidapi::testing
