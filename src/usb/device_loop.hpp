#pragma once
// The loop that serves one acquired wallet: one page message at a time, framed as U2F HID
// packets, written to the device, its answer read back and handed to the relay.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "hid_transport/device.hpp"
#include "sync/channel.hpp"
#include "sync/one_shot.hpp"
#include "usb/acquisition.hpp"

namespace korvel::usb {

// Every request goes to the device on this channel id, whatever the page chose.
inline constexpr std::uint32_t kDeviceCid = 0xFF00FF00;

// Exchanges one single-frame `message` with the device and queues the framed answer on
// `outbound`, which has room for it. `buffer` is the message buffer
// (u2f_hid::kMessageBufferSize bytes). A failure is the text to log; nothing is sent to the
// page then.
boost::asio::awaitable<boost::system::result<void, std::string>> handle_msg(hid_transport::Device& device,
                                                                            std::span<const std::uint8_t> message,
                                                                            sync::Sender<Bytes>& outbound,
                                                                            std::span<std::uint8_t> buffer);

// A fresh look at the bus, for a loop whose device's reads have failed.
using Rescan = std::function<boost::asio::awaitable<void>()>;

// Serves `device` until the page's side ends (inbound closed), the registry asks for the
// device back (a release request: TakenOver) or drops the entry (release channel closed:
// Unplugged), or the device's reads fail (Unplugged if a rescan drops the entry, else
// WalletFailed); returns which. A message is taken only when its answer will have room on
// `outbound`, so the loop waits on the page only between exchanges, and a word from the
// registry ends those waits at once; an exchange in flight is finished first. Cancelled, it
// gives up its wait, the device read of an exchange in flight included (within a read slice),
// and ends by throwing. The caller closes the device.
boost::asio::awaitable<LoopEnd> device_loop(hid_transport::Device& device, sync::Receiver<Bytes> inbound,
                                            sync::Sender<Bytes> outbound, sync::OneShotReceiver<ReleaseRequest> release,
                                            Rescan rescan);

}  // namespace korvel::usb
