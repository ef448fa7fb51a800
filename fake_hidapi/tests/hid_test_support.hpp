#pragma once
// What the fake's own tests share: a fresh bus per test and owned hidapi handles.
#include <memory>
#include <string>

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

class FakeBus : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

}  // namespace fake_hidapi::testing
