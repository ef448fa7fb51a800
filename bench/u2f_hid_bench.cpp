// Codec throughput beside a plain memcpy of the same payload into the same buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "u2f_hid/packet_codec.hpp"
#include "u2f_hid/single_frame_codec.hpp"

namespace {

constexpr u2f_hid::PacketCodec packet_codec{0xFF00FF00, 0x83};
constexpr u2f_hid::SingleFrameCodec frame_codec{0x01020304, 0x83};

std::vector<std::uint8_t> payload_of(benchmark::State& state) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5A);
}

// Counts payload bytes only, not what the framing adds, so the codecs' rates can be set beside
// those of memcpy: 1,000 iterations at 57 bytes report 57,000 bytes.
void bytes_processed(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PacketEncode(benchmark::State& state) {
    const auto payload = payload_of(state);
    // Allocated once, outside the timed loop, so that encode pays for its own work and not for the
    // buffer.
    std::vector<std::uint8_t> out(u2f_hid::kMessageBufferSize);
    for (auto _ : state) {
        auto n = packet_codec.encode(payload, out);
        benchmark::DoNotOptimize(n);
        // Makes the compiler assume the bytes in `out` are read. Nothing here reads them, so
        // without this it could drop the stores that are being timed.
        benchmark::ClobberMemory();
    }
    bytes_processed(state);
}

void BM_PacketDecode(benchmark::State& state) {
    const auto payload = payload_of(state);
    std::vector<std::uint8_t> packets(u2f_hid::kMessageBufferSize);
    const std::size_t size = packet_codec.encode(payload, packets).value();
    // The view ends at the encoded size, so decode sees the message and not the unused tail of the
    // buffer.
    const std::span<const std::uint8_t> received(packets.data(), size);
    for (auto _ : state) {
        // The result is built and destroyed in each iteration, so what decode allocates counts
        // towards its time. BM_PayloadAlloc shows how much of that a bare vector costs.
        auto decoded = packet_codec.decode(received);
        benchmark::DoNotOptimize(decoded);
    }
    bytes_processed(state);
}

void BM_SingleFrameEncode(benchmark::State& state) {
    const auto payload = payload_of(state);
    std::vector<std::uint8_t> out(u2f_hid::kMessageBufferSize);
    for (auto _ : state) {
        auto n = frame_codec.encode(payload, out);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    bytes_processed(state);
}

void BM_SingleFrameDecode(benchmark::State& state) {
    const auto payload = payload_of(state);
    std::vector<std::uint8_t> frame(u2f_hid::kMessageBufferSize);
    const std::size_t size = frame_codec.encode(payload, frame).value();
    const std::span<const std::uint8_t> received(frame.data(), size);
    for (auto _ : state) {
        auto decoded = frame_codec.decode(received);
        benchmark::DoNotOptimize(decoded);
    }
    bytes_processed(state);
}

// The floor for every codec above: the payload's bytes copied once into the same buffer.
void BM_Memcpy(benchmark::State& state) {
    const auto payload = payload_of(state);
    std::vector<std::uint8_t> out(u2f_hid::kMessageBufferSize);
    for (auto _ : state) {
        // Hands the source pointer to code the optimiser can't see through, so it can't treat the
        // payload as known and simplify the copy.
        benchmark::DoNotOptimize(payload.data());
        std::memcpy(out.data(), payload.data(), payload.size());
        benchmark::ClobberMemory();
    }
    bytes_processed(state);
}

// What any decoder pays before copying a byte: a zero-filled payload vector of that size.
void BM_PayloadAlloc(benchmark::State& state) {
    for (auto _ : state) {
        u2f_hid::Payload payload(static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(payload.data());
    }
    bytes_processed(state);
}

// Starts at Arg so that it can follow the arrow after BENCHMARK(...). The benchmarks share these
// sizes, so their rows compare size by size.
#define PAYLOAD_SIZES Arg(57)->Arg(1000)->Arg(7019)
BENCHMARK(BM_Memcpy)->PAYLOAD_SIZES;
BENCHMARK(BM_PayloadAlloc)->PAYLOAD_SIZES;
BENCHMARK(BM_PacketEncode)->PAYLOAD_SIZES;
BENCHMARK(BM_PacketDecode)->PAYLOAD_SIZES;
BENCHMARK(BM_SingleFrameEncode)->PAYLOAD_SIZES;
BENCHMARK(BM_SingleFrameDecode)->PAYLOAD_SIZES;

}  // namespace
