// Cost of a read of one or 118 64-byte reports through a Device, when the reports are
// already waiting (taken on the calling thread) and when they come only once the reader
// thread waits for them (request to the thread, hidapi reads, the result posted back),
// beside the same hidapi read made directly on the calling thread, and beside the bare
// price of the two thread wake-ups a hand-off needs on this machine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <hidapi.h>

#include "fake_hidapi/control.hpp"
#include "hid_transport/hid_context.hpp"
#include "logging/logging.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* path = "/dev/hidraw-bench";
const fake_hidapi::Bytes report(64, 0x5A);

void plug_device() {
    fake_hidapi::reset();
    fake_hidapi::plug({.path = path});
}

void direct_hid_read(benchmark::State& state) {
    plug_device();
    hid_device* hid = hid_open_path(path);
    std::array<std::uint8_t, 64> buffer{};
    for (auto _ : state) {
        fake_hidapi::push_report(path, report);
        if (hid_read(hid, buffer.data(), buffer.size()) != 64) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
    }
    hid_close(hid);
    state.SetItemsProcessed(state.iterations());
}

// Reads of state.range(0) reports through a Device. With `waiting` the reports are queued
// before each read, which then takes them on the calling thread; otherwise a helper thread
// queues them only once the reader thread waits in hidapi, so every read crosses to the
// reader thread and back.
void device_read(benchmark::State& state, bool waiting) {
    logging::set_level(spdlog::level::info);  // the per-report debug records are off in use
    asio::io_context ctx;                     // outlives the Device
    plug_device();
    auto device = hid_transport::HidContext::create()->open(path);
    if (!device) return state.SkipWithError("no device");
    const auto reports = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(64 * reports);
    std::atomic<bool> done{false};
    std::thread late([&] {
        // A new batch only once the last one has been read and the next read waits.
        for (int pushed = 0; !waiting && !done;) {
            if (!fake_hidapi::wait_for_blocked_read(path, std::chrono::milliseconds(100))) continue;
            if (fake_hidapi::reports_read(path) != pushed) continue;
            for (std::size_t k = 0; k < reports; ++k) fake_hidapi::push_report(path, report);
            pushed += static_cast<int>(reports);
        }
    });
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                if (waiting)
                    for (std::size_t k = 0; k < reports; ++k) fake_hidapi::push_report(path, report);
                auto n = co_await device->read(buffer);
                if (!n || *n != buffer.size()) state.SkipWithError("read failed");
                benchmark::DoNotOptimize(buffer);
            }
        },
        asio::detached);
    ctx.run();
    done = true;
    late.join();
    state.SetItemsProcessed(state.iterations());
}

// Hands a turn to a sleeping thread and waits for it to hand it back: the two wake-ups
// of a Device read, without the Device.
void thread_round_trip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Turn { caller, other, done } turn = Turn::caller;
    std::thread other([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return turn != Turn::caller; });
            if (turn == Turn::done) return;
            turn = Turn::caller;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turn = Turn::other;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == Turn::caller; });
    }
    {
        std::lock_guard lock(mutex);
        turn = Turn::done;
    }
    changed.notify_all();
    other.join();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(thread_round_trip)->UseRealTime();
BENCHMARK(direct_hid_read)->UseRealTime();
BENCHMARK_CAPTURE(device_read, waiting, true)->Arg(1)->Arg(118)->UseRealTime();
BENCHMARK_CAPTURE(device_read, from_reader_thread, false)->Arg(1)->Arg(118)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
