#include "usb/device_loop.hpp"

#include <algorithm>
#include <optional>

#include "sync/receive_either.hpp"
#include "u2f_hid/header.hpp"
#include "u2f_hid/packet_codec.hpp"
#include "u2f_hid/single_frame_codec.hpp"
#include "usb/log.hpp"

namespace korvel::usb {

namespace asio = boost::asio;
using MessageResult = boost::system::result<void, std::string>;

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
    if (auto written = device.write(buffer.first(*encoded)); !written) co_return written.error().message;

    std::size_t received = 0;
    u2f_hid::Payload answer;
    for (;;) {
        auto read = co_await device.read(buffer.subspan(received));
        if (!read) co_return read.error().message;
        received += *read;
        auto decoded = wallet.decode(buffer.first(received));
        if (!decoded) co_return std::string(decoded.error().message);
        if (auto* complete = std::get_if<u2f_hid::Payload>(&*decoded)) {
            answer = std::move(*complete);
            break;
        }
        // An answer longer than the buffer could never complete: give up at its first packet.
        if (std::get<u2f_hid::Incomplete>(*decoded).encoded_size > buffer.size())
            co_return std::string("Message won't fit in buffer");
    }

    auto framed = page.encode(answer, buffer);
    if (!framed) co_return std::string(framed.error().message);
    auto sent = co_await outbound.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*framed)));
    if (!sent) log().error("Failed to send internally: {}", sent.error().message());
    co_return MessageResult{};
}

asio::awaitable<void> device_loop(hid_transport::Device device, sync::Receiver<Bytes> inbound,
                                  sync::Sender<Bytes> outbound, sync::Receiver<ReleaseRequest> release) {
    // Locals go in reverse order, and before the parameters: the device is closed first, then
    // the release channel ends (a later acquisition finds the loop gone and may open the
    // device), and only then the outbound channel, so whoever sees that end sees all of it.
    sync::Sender<Bytes> replies = std::move(outbound);
    sync::Receiver<ReleaseRequest> requests = std::move(release);
    std::optional<hid_transport::Device> open(std::move(device));
    Bytes buffer(u2f_hid::kMessageBufferSize);
    for (;;) {
        auto next = co_await sync::receive_either(inbound, requests);
        if (auto* message = std::get_if<sync::First<Bytes>>(&next)) {
            if (!message->item) {
                log().error("dev channel closed");
                co_return;
            }
            if (auto r = co_await handle_msg(*open, *message->item, replies, buffer); !r)
                log().error("message ignored: {}", r.error());
            continue;
        }
        auto& request = std::get<sync::Second<ReleaseRequest>>(next).item;
        if (!request) {
            log().info("Device was plugged out");
            co_return;
        }
        // The requester may open the device as soon as it hears back, so close it first.
        open.reset();
        request->complete();
        co_return;
    }
}

}  // namespace korvel::usb
