#include "usb/device_loop.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "u2f_hid/header.hpp"
#include "u2f_hid/packet_codec.hpp"
#include "u2f_hid/single_frame_codec.hpp"
#include "usb/log.hpp"

namespace korvel::usb {

namespace asio = boost::asio;
using MessageResult = boost::system::result<void, std::string>;

namespace {

// Reports left waiting before a request is written are an earlier answer's tail or came
// unasked; at most the largest message a length field can announce is dropped at once, so
// a device that keeps sending cannot hold the loop here (what is left is skipped as stale).
constexpr std::size_t kMostDiscarded = 1111;

// Reads the first packet of the answer into `packet`, skipping continuation packets that an
// earlier answer left behind.
asio::awaitable<boost::system::result<u2f_hid::Decoded, std::string>> read_first_packet(
    hid_transport::Device& device, const u2f_hid::PacketCodec& wallet, std::span<std::uint8_t> packet) {
    for (;;) {
        auto read = co_await device.read(packet);
        if (!read) co_return read.error().message;
        auto decoded = wallet.decode(packet);
        if (!decoded) co_return std::string(decoded.error().message);
        auto* stale = std::get_if<u2f_hid::Stale>(&*decoded);
        if (stale == nullptr) co_return std::move(*decoded);
        log().debug("skipped continuation packet {} of an earlier answer", stale->seq);
    }
}

// What the registry has said, if anything: a release request, or the end of the entry.
std::optional<LoopEnd> registry_word(sync::OneShotReceiver<ReleaseRequest>& release) {
    auto word = release.try_receive();
    if (std::holds_alternative<sync::Empty>(word)) return std::nullopt;
    if (std::holds_alternative<sync::Ended>(word)) {
        log().info("Device was plugged out");
        return LoopEnd::Unplugged;
    }
    // The requester waits for the path's turn, which goes only once the device is closed.
    return LoopEnd::TakenOver;
}

// A device whose reads fail is of no more use to the page. An unplug fails the reads before
// the registry hears of it, so the bus is looked at once more: the entry gone is an unplug,
// whenever it came; still there, the wallet failed.
asio::awaitable<LoopEnd> reads_failed(sync::OneShotReceiver<ReleaseRequest>& release, const Rescan& rescan) {
    co_await rescan();
    co_return registry_word(release).value_or(LoopEnd::WalletFailed);
}

}  // namespace

asio::awaitable<MessageResult> handle_msg(hid_transport::Device& device, std::span<const std::uint8_t> message,
                                          sync::Sender<Bytes>& outbound, std::span<std::uint8_t> buffer) {
    auto frame = u2f_hid::parse_frame(message);
    if (!frame) co_return std::string(frame.error().message);
    const u2f_hid::SingleFrameCodec page{frame->header.cid, frame->header.cmd};

    const u2f_hid::PacketCodec wallet{kDeviceCid, frame->header.cmd};
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    auto encoded = wallet.encode(frame->payload, buffer);
    if (!encoded) co_return std::string(encoded.error().message);
    if (auto discarded = device.discard_waiting(kMostDiscarded); !discarded) co_return discarded.error().message;
    if (auto written = device.write(buffer.first(*encoded)); !written) co_return written.error().message;

    auto first = co_await read_first_packet(device, wallet, buffer.first(u2f_hid::kPacketSize));
    if (!first) co_return first.error();
    if (auto* incomplete = std::get_if<u2f_hid::Incomplete>(&*first)) {
        // An answer longer than the buffer could never complete: give up at its first packet.
        const std::size_t size = incomplete->encoded_size;
        if (size > buffer.size()) co_return std::string("Message won't fit in buffer");
        // Exactly the continuation packets the announced length needs, and nothing after
        // them, in one hand-off to the reader thread.
        auto rest = co_await device.read(buffer.subspan(u2f_hid::kPacketSize, size - u2f_hid::kPacketSize));
        if (!rest) co_return rest.error().message;
        auto decoded = wallet.decode(buffer.first(size));
        if (!decoded) co_return std::string(decoded.error().message);
        first = std::move(*decoded);
    }
    const auto& answer = std::get<u2f_hid::Payload>(*first);

    // Framed where it goes: the message the page is sent.
    Bytes framed(u2f_hid::kHeaderSize + answer.size());
    if (auto made = page.encode(answer, framed); !made) co_return std::string(made.error().message);
    if (auto sent = outbound.send_now(std::move(framed)); !sent)
        log().error("Failed to send internally: {}", sent.error().message());
    co_return MessageResult{};
}

asio::awaitable<LoopEnd> device_loop(hid_transport::Device& device, sync::Receiver<Bytes> inbound,
                                     sync::Sender<Bytes> outbound, sync::OneShotReceiver<ReleaseRequest> release,
                                     Rescan rescan) {
    Bytes buffer;
    try {
        buffer.resize(u2f_hid::kMessageBufferSize);
    } catch (const std::bad_alloc&) {
        log().error("no memory for the message buffer");  // the page sees its socket closed
        co_return LoopEnd::OutOfMemory;
    }
    // The registry speaks from other threads. One wait for its word, for the loop's whole life,
    // wakes whichever of the loop's waits on the page is in progress; the loop then reads the
    // word itself. The wait completes when `release` goes, with the loop, at the latest.
    // Named, and outside any co_await expression: GCC 12 destroys such temporaries twice.
    const auto executor = co_await asio::this_coro::executor;
    auto wake_waits = [page = inbound.waker(), room = outbound.waker()](boost::system::error_code) {
        page.wake();
        room.wake();
    };
    release.async_wait_ready(asio::bind_executor(executor, std::move(wake_waits)));
    for (;;) {
        if (auto end = registry_word(release)) co_return *end;
        if (!outbound.room()) {
            co_await outbound.async_wait_room();
            continue;
        }
        auto next = inbound.try_receive();
        if (auto* message = std::get_if<Bytes>(&next)) {
            MessageResult handled;
            try {
                handled = co_await handle_msg(device, *message, outbound, buffer);
            } catch (const std::bad_alloc&) {
                handled = std::string("out of memory");
            }
            // Only a cancellation gives up a read: the loop ends, with nothing to report.
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            if (!handled) log().error("message ignored: {}", handled.error());
            if (device.broken()) co_return co_await reads_failed(release, rescan);
            continue;
        }
        if (std::holds_alternative<sync::Ended>(next)) {
            log().error("dev channel closed");
            co_return LoopEnd::PageLeft;
        }
        co_await inbound.async_wait_ready();
    }
}

}  // namespace korvel::usb
