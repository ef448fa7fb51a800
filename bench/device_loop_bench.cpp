// Time of one exchange through a device loop (a page's frame in on the inbound channel, the
// answer out on the outbound channel) with the fake echoing wallet, and time of a takeover of
// a wallet whose holder is idle. Both run on strands of a thread pool, as in the bridge, with
// the production log level (info). Each benchmark times 10,000 operations one by one and
// reports their median and 99th percentile in microseconds.
//
// The framing codec prints a line per incomplete answer on standard output, as it does in
// the bridge: run with --benchmark_out=<file> and standard output sent to /dev/null.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "fake_hidapi/control.hpp"
#include "hid_transport/hid_context.hpp"
#include "logging/logging.hpp"
#include "usb/device_loop.hpp"
#include "usb/usb_devices.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = korvel::sync;
using korvel::usb::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char* path = "/dev/hidraw-device-loop-bench";
constexpr std::size_t kSamples = 10'000;

void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Bytes frame(std::size_t payload) {
    Bytes bytes{
        0x01, 0x02, 0x03, 0x04, 0x83, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
    bytes.resize(7 + payload, 0x5A);
    return bytes;
}

void plug_echo_wallet() {
    logging::set_level(spdlog::level::info);
    fake_hidapi::reset();
    fake_hidapi::plug({.path = path});
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
}

// Waits until every loop has closed its device, so that no reader thread outlives the pool.
void wait_until_closed() {
    while (fake_hidapi::open_handles_total() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void exchange(benchmark::State& state) {
    plug_echo_wallet();
    asio::thread_pool pool(4);
    {
        auto device = hid_transport::HidContext::create()->open(path);
        if (!device) {
            state.SkipWithError("no device");
            return;
        }
        auto [inbound_tx, inbound_rx] = sync::make_channel<Bytes>(128);
        auto [outbound_tx, outbound_rx] = sync::make_channel<Bytes>(128);
        auto [release_tx, release_rx] = sync::make_one_shot<korvel::usb::ReleaseRequest>();
        korvel::usb::Rescan nothing = []() -> asio::awaitable<void> { co_return; };
        auto ended = asio::co_spawn(asio::make_strand(pool),
                                    korvel::usb::device_loop(*device, std::move(inbound_rx), std::move(outbound_tx),
                                                             std::move(release_rx), std::move(nothing)),
                                    asio::use_future);
        const Bytes message = frame(static_cast<std::size_t>(state.range(0)));
        std::vector<double> micros;
        micros.reserve(kSamples);
        for (auto _ : state) {
            micros.clear();
            auto page = [&]() -> asio::awaitable<bool> {
                for (std::size_t i = 0; i < kSamples; ++i) {
                    const auto start = Clock::now();
                    if (!co_await inbound_tx.send(message)) co_return false;
                    auto answer = co_await outbound_rx.receive();
                    micros.push_back(micros_since(start));
                    if (!answer || answer->size() != message.size()) co_return false;
                }
                co_return true;
            };
            if (!asio::co_spawn(asio::make_strand(pool), page(), asio::use_future).get())
                state.SkipWithError("exchange failed");
        }
        report(state, micros);
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
        { auto gone = std::move(inbound_tx); }
        ended.get();
    }
    wait_until_closed();
}

void takeover(benchmark::State& state) {
    plug_echo_wallet();
    asio::thread_pool pool(4);
    {
        auto devices = korvel::usb::UsbDevices::create();
        if (!devices) {
            state.SkipWithError("no registry");
            return;
        }
        auto strand = asio::make_strand(pool);
        asio::co_spawn(strand, devices->refresh(), asio::use_future).get();
        std::vector<double> micros;
        micros.reserve(kSamples);
        for (auto _ : state) {
            micros.clear();
            auto page = [&]() -> asio::awaitable<bool> {
                // The holder's loop runs on a strand of its own, idle while the next one takes over.
                std::optional<korvel::usb::Acquired> holder;
                std::optional<std::future<korvel::usb::LoopEnd>> holding;
                for (std::size_t i = 0; i <= kSamples; ++i) {
                    const auto start = Clock::now();
                    auto outcome = co_await devices->acquire_device(path);
                    if (holder) micros.push_back(micros_since(start));
                    auto* acquired = std::get_if<korvel::usb::Acquired>(&outcome);
                    if (acquired == nullptr) co_return false;
                    if (holding) holding->get();
                    holder = std::move(*acquired);
                    holding = asio::co_spawn(asio::make_strand(pool), std::move(holder->device), asio::use_future);
                }
                holder.reset();
                holding->get();
                co_return true;
            };
            if (!asio::co_spawn(strand, page(), asio::use_future).get()) state.SkipWithError("takeover failed");
        }
        report(state, micros);
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
    }
    wait_until_closed();
}

BENCHMARK(exchange)->Arg(57)->Arg(7019)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(takeover)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
