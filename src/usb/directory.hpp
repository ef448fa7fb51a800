#pragma once
// The device directory: the wallets attached, which wallet each is and who holds it, as
// versioned snapshots. The registry publishes it; the web front reads it through `Directory`
// alone, and renders it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "usb/acquisition.hpp"
#include "usb/presence_demand.hpp"

namespace korvel::usb {

// How the directory learns of plugs: from the system's device events, or by polling.
enum class Presence { polling, udev };

// One attached wallet, as the scan that found it saw it.
struct Wallet {
    std::string path;  // the HID library's, UTF-8
    std::string product;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number = std::nullopt;  // none when the library gives none
    std::uint16_t release_number = 0;
    // The acquisition whose device loop holds the wallet, new for every acquisition; none while
    // the wallet is free. A takeover keeps the older one until the newer loop has started.
    std::optional<std::uint64_t> session = std::nullopt;
    // hidapi's text for the last open of the wallet that failed, until one succeeds.
    std::optional<std::string> open_error = std::nullopt;

    bool operator==(const Wallet&) const = default;
};

struct Snapshot {
    // Grows with every change of what a snapshot holds; the same version, the same snapshot.
    std::uint64_t version = 0;
    std::vector<Wallet> wallets = {};  // by path
    Presence presence = Presence::polling;
};

// What pages use of the registry.
class Directory {
public:
    // The directory now.
    virtual Snapshot snapshot() = 0;

    // The directory as soon as its version is not `version`: at once if it is not now (0 never
    // is), otherwise at the next change, and not before. Safe from any thread; cancelled, it
    // completes with operation_aborted (thrown).
    virtual boost::asio::awaitable<Snapshot> changed_since(std::uint64_t version) = 0;

    // A page's wish that the directory be current, for as long as it is held.
    virtual Interest interest() = 0;

    // Takes the wallet at `path` for the calling connection, displacing any holder.
    virtual boost::asio::awaitable<Acquisition> acquire_device(std::string path) = 0;

protected:
    ~Directory() = default;
};

}  // namespace korvel::usb
