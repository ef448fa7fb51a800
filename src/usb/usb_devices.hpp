#pragma once
// The registry of attached wallets: a handle, copied freely, to one device map, one HID
// library context with a thread of its own, who holds which wallet, and the demand for
// presence. What it knows it publishes as the device directory.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "hid_transport/hid_context.hpp"
#include "usb/acquisition.hpp"
#include "usb/directory.hpp"
#include "usb/presence_demand.hpp"

namespace korvel::usb {

using hid_transport::HidContext;
using hid_transport::HidDeviceInfo;
using hid_transport::HidError;

class UsbDevices final : public Directory {
public:
    // Initialises the HID library and enumerates once, on the registry's HID thread.
    static boost::system::result<UsbDevices, HidError> create();

    // Re-enumerates and brings the device map in step with the bus.
    boost::asio::awaitable<boost::system::result<void, HidError>> refresh();

    Snapshot snapshot() override;
    boost::asio::awaitable<Snapshot> changed_since(std::uint64_t version) override;
    Interest interest() override;

    // Takes the wallet at `path` for the calling connection, displacing any holder, and hands
    // out its device loop, which runs where it is awaited. The wallet is never open twice: while the
    // device is still open for an earlier connection (a holder's exchange in flight, or a loop
    // of an entry that was dropped and found again), this waits, holding up nothing else. Of
    // the takeovers that wait for one wallet only the newest goes on waiting: a newer one
    // makes the older end as Superseded. Cancelled, it completes at once and gives its place
    // up; a holder it asked still gives the wallet up. A path that is not listed is made
    // known to the presence detector, which may look for it.
    boost::asio::awaitable<Acquisition> acquire_device(std::string path) override;

    // Number of registered wallets.
    std::size_t count();

    // The presence detector's side: what pages want, and how it follows the bus.
    const PresenceDemand& demand() const;
    void set_presence(Presence presence);

private:
    struct State;
    explicit UsbDevices(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvel::usb
