#pragma once
// What an acquisition of a wallet for a page comes to, and what its device loop and the
// registry say to each other.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sync/channel.hpp"
#include "sync/one_shot.hpp"

namespace korvel::usb {

using Bytes = std::vector<std::uint8_t>;

// Asks a device loop to give its device up to a newer page. The newer page then waits for the
// path's turn, which the loop lets go once it has closed the device.
struct ReleaseRequest {};

// Why a device loop ended.
enum class LoopEnd {
    PageLeft,      // its inbound channel ended
    TakenOver,     // a release request came
    Unplugged,     // its release channel ended: the registry dropped the entry
    WalletFailed,  // the device's reads failed
    OutOfMemory,   // no room for the message buffer
};

// A wallet taken for one connection: the ends of its device loop's channels.
struct Acquired {
    sync::Sender<Bytes> inbound;
    sync::Receiver<Bytes> outbound;
    // Why the loop ended, sent once its outbound channel has ended and the device is free for
    // the next connection.
    sync::OneShotReceiver<LoopEnd> ended;
};
struct NotRegistered {};
struct AcquireFailed {
    std::string message;
};
// A newer takeover of the wallet came while this one waited for it: the newer one gets it.
struct Superseded {};
using Acquisition = std::variant<Acquired, NotRegistered, AcquireFailed, Superseded>;

}  // namespace korvel::usb
