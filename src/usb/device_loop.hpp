#pragma once
// The loop that serves one acquired wallet: one page message at a time, framed as U2F HID
// packets, written to the device, its answer read back and handed to the relay.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "hid_transport/device.hpp"
#include "sync/channel.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::usb {

// Every request goes to the device on this channel id, whatever the page chose.
inline constexpr std::uint32_t kDeviceCid = 0xFF00FF00;

// Exchanges one single-frame `message` with the device and sends the framed answer on
// `outbound`. `buffer` is the message buffer (u2f_hid::kMessageBufferSize bytes). A
// failure is the text to log; nothing is sent to the page then.
boost::asio::awaitable<boost::system::result<void, std::string>> handle_msg(hid_transport::Device& device,
                                                                            std::span<const std::uint8_t> message,
                                                                            sync::Sender<Bytes>& outbound,
                                                                            std::span<std::uint8_t> buffer);

// Runs until the page's side ends (inbound closed), the registry asks for the device back (a
// release request) or drops the entry (release channel closed), or the device's reads fail;
// returns which. By then the device is closed and the outbound channel has ended.
boost::asio::awaitable<LoopEnd> device_loop(hid_transport::Device device, sync::Receiver<Bytes> inbound,
                                            sync::Sender<Bytes> outbound,
                                            sync::OneShotReceiver<ReleaseRequest> release);

}  // namespace korvel::usb
