#pragma once
// What an acquisition of a wallet for a page comes to, and what its device loop and the
// registry say to each other.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync/channel.hpp"

namespace korvel::usb {

using Bytes = std::vector<std::uint8_t>;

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

}  // namespace korvel::usb
