#pragma once
// The registry of attached wallets: a handle, copied freely, to one device map, one HID
// library context with a thread of its own, and the takeovers under way.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "hid_transport/hid_context.hpp"
#include "sync/channel.hpp"
#include "sync/completion.hpp"

namespace korvel::usb {

using Bytes = std::vector<std::uint8_t>;
using hid_transport::HidContext;
using hid_transport::HidDeviceInfo;
using hid_transport::HidError;

// Asks a device loop to give its device up; completed once the device is closed.
using ReleaseRequest = sync::CompletionSender;

struct DeviceEntry {
    std::string product;
    // Absent: the device is free (or a takeover has just asked its holder to give it up).
    // Present: the release channel of the device loop that the latest acquisition started.
    std::optional<sync::Sender<ReleaseRequest>> release_channel;
};

// A wallet taken for one connection: the ends of its device loop's channels.
struct Acquired {
    sync::Sender<Bytes> inbound;
    sync::Receiver<Bytes> outbound;
};
struct NotRegistered {};
struct AcquireFailed {
    std::string message;
};
using Acquisition = std::variant<Acquired, NotRegistered, AcquireFailed>;

// What `devices` serves per wallet: "path" (percent-encoded) and "product".
using DeviceRecord = std::map<std::string, std::string>;

class UsbDevices {
public:
    // Initialises the HID library and enumerates once, on the registry's HID thread.
    static boost::system::result<UsbDevices, HidError> create();

    // Re-enumerates and brings the device map in step with the bus.
    boost::asio::awaitable<boost::system::result<void, HidError>> refresh();

    boost::asio::awaitable<std::vector<DeviceRecord>> devices();

    // Takes the wallet at `path` for the calling connection, displacing any holder, and
    // starts its device loop on the caller's executor. It waits for the holder's exchange in
    // flight, if any, without holding up the rest of the registry. Cancelled, it completes
    // at once; a holder already asked to give the wallet up still does so, and the next
    // takeover of the wallet waits for that.
    boost::asio::awaitable<Acquisition> acquire_device(std::string path);

    // Number of registered wallets.
    boost::asio::awaitable<std::size_t> count();

private:
    struct State;
    explicit UsbDevices(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvel::usb
