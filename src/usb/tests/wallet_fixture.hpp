#pragma once
// One fake wallet and a thread pool whose strands run the tasks under test, as the bridge
// runs them. Every wait is bounded, so a hang fails the test instead of blocking it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fake_hidapi/control.hpp"
#include "logging/logging.hpp"
#include "logging/record_sink.hpp"
#include "sync/one_shot.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::usb::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using logging::Record;
using logging::RecordSink;

inline constexpr auto kWait = 10s;
inline constexpr std::uint8_t kCmdMsg = 0x83;

// A single frame: channel id, command, announced length (the payload's own unless given), payload.
inline Bytes frame(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload,
                   std::optional<std::uint16_t> announced = std::nullopt) {
    const std::uint16_t len = announced.value_or(static_cast<std::uint16_t>(payload.size()));
    Bytes bytes(7 + payload.size());
    bytes[0] = static_cast<std::uint8_t>(cid >> 24);
    bytes[1] = static_cast<std::uint8_t>(cid >> 16);
    bytes[2] = static_cast<std::uint8_t>(cid >> 8);
    bytes[3] = static_cast<std::uint8_t>(cid);
    bytes[4] = cmd;
    bytes[5] = static_cast<std::uint8_t>(len >> 8);
    bytes[6] = static_cast<std::uint8_t>(len);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 7);
    return bytes;
}

inline Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// A 64-byte packet from the wallet on FF 00 FF 00: `rest` follows the channel id, zeros after.
inline Bytes wallet_packet(std::initializer_list<std::uint8_t> rest) {
    Bytes packet{0xFF, 0x00, 0xFF, 0x00};
    packet.insert(packet.end(), rest);
    packet.resize(64, 0);
    return packet;
}

// The packet inside a written 65-byte report.
inline Bytes packet_of(const Bytes& report) { return Bytes(report.begin() + 1, report.end()); }

class WalletTest : public ::testing::Test {
protected:
    static constexpr const char* path = "/dev/hidraw-wallet-test";

    void SetUp() override {
        fake_hidapi::reset();
        fake_hidapi::plug({.path = path});
        sink().clear();
        logging::set_level(spdlog::level::trace);
    }

    // Every loop of the test has ended by now, or the device would still be open.
    void TearDown() override {
        if (!eventually([] { return fake_hidapi::open_handles_total() == 0; })) {
            ADD_FAILURE() << "a device is still open after the test";
            fake_hidapi::unplug(path);  // fails any read a stuck loop waits on
        }
        EXPECT_EQ(fake_hidapi::double_open_violations(), 0);
    }

    static RecordSink& sink() {
        static std::shared_ptr<RecordSink> s = RecordSink::added_for("korvel_bridge::usb");
        return *s;
    }

    static std::size_t logged(spdlog::level::level_enum level, const std::string& message) {
        return sink().count(level, message);
    }

    template <class Predicate>
    static bool eventually(Predicate done, std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    asio::strand<asio::thread_pool::executor_type> new_strand() { return asio::make_strand(pool_); }

    // Runs `task` on `executor` (a fresh strand unless given); the future holds its result.
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return start(new_strand(), std::move(task));
    }
    template <class T, class Executor>
    static std::future<T> start(Executor executor, asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(executor, fulfil(std::move(promise), std::move(task)), asio::detached);
        return future;
    }

    template <class T>
    static T wait(std::future<T> future, std::chrono::milliseconds timeout = kWait) {
        if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }

    template <class T>
    T await(asio::awaitable<T> task) {
        return wait(start(std::move(task)));
    }

    // Sends `message` and returns what comes back on `outbound` (nullopt: the channel ended).
    std::optional<Bytes> exchange(sync::Sender<Bytes>& inbound, sync::Receiver<Bytes>& outbound, Bytes message) {
        if (!await(inbound.send(std::move(message)))) throw std::runtime_error("inbound channel closed");
        return await(outbound.receive());
    }

    // Whether `outbound` ends (rather than delivering an item).
    bool ends(sync::Receiver<Bytes>& outbound) { return !await(outbound.receive()).has_value(); }

    asio::thread_pool pool_{4};

private:
    // Unlike asio::use_future, takes results that have no default value (an Acquisition).
    template <class T>
    static asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(task));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }
};

}  // namespace korvel::usb::testing
