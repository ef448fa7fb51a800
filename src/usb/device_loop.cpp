#include "usb/device_loop.hpp"

#include <algorithm>
#include <new>

#include "sync/receive_either.hpp"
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

}  // namespace

asio::awaitable<MessageResult> handle_msg(hid_transport::Device& device, std::span<const std::uint8_t> message,
                                          sync::Sender<Bytes>& outbound, std::span<std::uint8_t> buffer) {
    auto header = u2f_hid::parse_header(message);
    if (!header) co_return std::string(header.error().message);
    const u2f_hid::SingleFrameCodec page{header->cid, header->cmd};
    auto payload = page.decode(message);
    if (!payload) co_return std::string(payload.error().message);

    const u2f_hid::PacketCodec wallet{kDeviceCid, header->cmd};
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    auto encoded = wallet.encode(*payload, buffer);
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

    auto framed = page.encode(answer, buffer);
    if (!framed) co_return std::string(framed.error().message);
    auto sent = co_await outbound.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*framed)));
    if (!sent) log().error("Failed to send internally: {}", sent.error().message());
    co_return MessageResult{};
}

asio::awaitable<LoopEnd> device_loop(hid_transport::Device device, sync::Receiver<Bytes> inbound,
                                     sync::Sender<Bytes> outbound, sync::OneShotReceiver<ReleaseRequest> release) {
    // Locals go in reverse order, and before the parameters: the device is closed first, then
    // the release channel ends, and only then the outbound channel, so whoever sees that end
    // sees all of it.
    sync::Sender<Bytes> replies = std::move(outbound);
    sync::OneShotReceiver<ReleaseRequest> requests = std::move(release);
    hid_transport::Device open = std::move(device);
    Bytes buffer;
    try {
        buffer.resize(u2f_hid::kMessageBufferSize);
    } catch (const std::bad_alloc&) {
        log().error("no memory for the message buffer");  // the page sees its socket closed
        co_return LoopEnd::OutOfMemory;
    }
    for (;;) {
        auto next = co_await sync::receive_either(inbound, requests);
        if (auto* message = std::get_if<sync::First<Bytes>>(&next)) {
            if (!message->item) {
                log().error("dev channel closed");
                co_return LoopEnd::PageLeft;
            }
            MessageResult handled;
            try {
                handled = co_await handle_msg(open, *message->item, replies, buffer);
            } catch (const std::bad_alloc&) {
                handled = std::string("out of memory");
            }
            if (!handled) log().error("message ignored: {}", handled.error());
            // A device whose reads fail is of no more use to the page: let it go, so the page
            // sees its socket closed and can open the device again once it is back.
            if (open.broken()) co_return LoopEnd::WalletFailed;
            continue;
        }
        if (!std::get<sync::Second<ReleaseRequest>>(next).item) {
            log().info("Device was plugged out");
            co_return LoopEnd::Unplugged;
        }
        // The requester waits for the path's turn, which goes only once the device is closed.
        co_return LoopEnd::TakenOver;
    }
}

}  // namespace korvel::usb
