#pragma once
// A Device on a plugged fake device, with the hid_transport log records captured.
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_hidapi/control.hpp"
#include "hid_transport/hid_context.hpp"
#include "logging/logging.hpp"
#include "logging/record_sink.hpp"

namespace hid_transport {

// For gtest's messages.
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << (e.kind == Error::Kind::invalid_data ? "invalid_data: " : "other: ") << e.message;
}

}  // namespace hid_transport

namespace hid_transport::testing {

namespace asio = boost::asio;

using logging::Record;
using logging::RecordSink;

inline constexpr const char* path = "/dev/hidraw-hid-transport-test";

// Bytes that count up from `first`.
inline fake_hidapi::Bytes counting(std::size_t size, std::uint8_t first = 1) {
    fake_hidapi::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_hidapi::reset();
        fake_hidapi::plug({.path = path});
        sink().clear();
        logging::set_level(spdlog::level::trace);
    }

    static RecordSink& sink() {
        static std::shared_ptr<RecordSink> s = RecordSink::added_for("hid_transport");
        return *s;
    }

    // The device at `at`, opened through the HID library context as the bridge opens it.
    static Device open(const std::string& at = path) {
        auto context = HidContext::create();
        if (!context) throw std::runtime_error(context.error().message);
        auto device = context->open(at);
        if (!device) throw std::runtime_error(device.error().message);
        return std::move(*device);
    }

    // How many records carry exactly `message` at `level`.
    static std::size_t logged(spdlog::level::level_enum level, const std::string& message) {
        return sink().count(level, message);
    }

    // Waits, with a deadline, until `done()` holds: a record logged, a read returned.
    template <class Predicate>
    static bool eventually(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Starts a read whose result lands in `out`, run by `ctx`.
    void start_read(Device& device, std::span<std::uint8_t> buffer, std::optional<Result<std::size_t>>& out) {
        device.async_read(buffer, asio::bind_executor(ctx, [&out](Result<std::size_t> r) { out = std::move(r); }));
    }

    // Runs `ctx` until it has nothing left to do.
    void run() {
        ctx.restart();
        ctx.run();
    }

    // One read, run to completion on this thread.
    Result<std::size_t> read_now(Device& device, std::span<std::uint8_t> buffer) {
        std::optional<Result<std::size_t>> out;
        start_read(device, buffer, out);
        run();
        EXPECT_TRUE(out.has_value());
        return out.value_or(Error{Error::Kind::other, "read never completed"});
    }

    // Outlives every Device of a test: a reader thread may still be inside its last post
    // to the context when the context runs out of work.
    asio::io_context ctx;
};

inline const Error inner_channel_dead{Error::Kind::other, "Inner channel dead"};
inline const Error closed_device{Error::Kind::invalid_data, "Cannot poll a closed device"};

}  // namespace hid_transport::testing
