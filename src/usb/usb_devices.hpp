#pragma once
// The registry of attached wallets: a handle, copied freely, to one device map, one HID
// library context with a thread of its own, and who holds which wallet.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "hid_transport/hid_context.hpp"
#include "sync/channel.hpp"

namespace korvel::usb {

using Bytes = std::vector<std::uint8_t>;
using hid_transport::HidContext;
using hid_transport::HidDeviceInfo;
using hid_transport::HidError;

// Asks a device loop to give its device up to a newer page. The newer page then waits for the
// path's turn, which the loop lets go once it has closed the device.
struct ReleaseRequest {};

// Why a wallet's session with a page ended.
enum class LoopEnd {
    PageLeft,      // its inbound channel ended
    TakenOver,     // a newer page asked for the wallet and has it now
    Unplugged,     // the registry dropped the entry, or the page that asked for it could not have it
    WalletFailed,  // the device's reads failed while it stayed listed
    OutOfMemory,   // no room for the message buffer
};

// A wallet taken for one connection: its device loop, and the ends of the loop's channels.
struct Acquired {
    // The device loop, holding the path's turn: the connection awaits it beside the page's
    // side. It serves the wallet until one of the ends of LoopEnd, and completes once the
    // device is closed and the turn has gone on, saying why. Dropped unawaited, it closes the
    // device and lets the turn go.
    boost::asio::awaitable<LoopEnd> device;
    sync::Sender<Bytes> inbound;
    sync::Receiver<Bytes> outbound;
};
struct NotRegistered {};
struct AcquireFailed {
    std::string message;
};
// A newer takeover of the wallet came while this one waited for it: the newer one gets it.
struct Superseded {};
using Acquisition = std::variant<Acquired, NotRegistered, AcquireFailed, Superseded>;

// What `devices` serves per wallet: "path" (percent-encoded) and "product".
using DeviceRecord = std::map<std::string, std::string>;

// A wallet as the registry knows it at one moment.
struct DeviceState {
    std::string path;  // percent-encoded, as `devices` serves it
    std::string product;
    bool held;  // a page's WebSocket holds the wallet (or a takeover from one is under way)

    bool operator==(const DeviceState&) const = default;
};

struct DeviceSnapshot {
    // Grows with every change of the list or of a held state; the same version, the same wallets.
    std::uint64_t version;
    std::vector<DeviceState> devices;  // by path
};

class UsbDevices {
public:
    // Initialises the HID library and enumerates once, on the registry's HID thread.
    static boost::system::result<UsbDevices, HidError> create();

    // Re-enumerates and brings the device map in step with the bus.
    boost::asio::awaitable<boost::system::result<void, HidError>> refresh();

    boost::asio::awaitable<std::vector<DeviceRecord>> devices();

    // The wallets as soon as their version is not `version`: at once if it is not now (0 never
    // is), otherwise at the next change of the list or of a held state, and not before. Safe
    // from any thread; cancelled, it completes with operation_aborted (thrown).
    boost::asio::awaitable<DeviceSnapshot> changed_since(std::uint64_t version);

    // Takes the wallet at `path` for the calling connection, displacing any holder, and hands
    // out its device loop, which runs where it is awaited. The wallet is never open twice: while the
    // device is still open for an earlier connection (a holder's exchange in flight, or a loop
    // of an entry that was dropped and found again), this waits, holding up nothing else. Of
    // the takeovers that wait for one wallet only the newest goes on waiting: a newer one
    // makes the older end as Superseded. Cancelled, it completes at once and gives its place
    // up; a holder it asked still gives the wallet up.
    boost::asio::awaitable<Acquisition> acquire_device(std::string path);

    // Number of registered wallets.
    boost::asio::awaitable<std::size_t> count();

private:
    struct State;
    explicit UsbDevices(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvel::usb
