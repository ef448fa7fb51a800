#include "usb/usb_devices.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "sync/offload.hpp"
#include "usb/device_loop.hpp"
#include "usb/device_map.hpp"
#include "usb/device_path.hpp"
#include "usb/log.hpp"

namespace korvel::usb {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kVendorId = 0x03EB;
constexpr std::uint16_t kProductId = 0x2403;
constexpr std::size_t kChannelCapacity = 128;

bool is_wallet(const HidDeviceInfo& d) {
    return d.vendor_id == kVendorId && d.product_id == kProductId &&
           (d.interface_number == 0 || d.interface_number == -1);
}

Acquisition superseded(const std::string& path) {
    log().debug("a newer takeover of {} came: this one gives up", path);
    return Superseded{};
}

// Brings `map` in step with one enumeration's `devices`, and logs what changed.
void update_map(DeviceMap& map, const std::vector<HidDeviceInfo>& devices) {
    std::vector<DeviceMap::Found> wallets;
    for (const auto& d : devices) {
        if (!is_wallet(d)) continue;
        if (auto error = utf8_error(d.path)) {
            log().warn("ignored: {}", *error);
            continue;
        }
        if (!d.product) {
            log().warn("ignored: no product");
            continue;
        }
        wallets.push_back({.path = d.path,
                           .product = *d.product,
                           .vendor_id = d.vendor_id,
                           .product_id = d.product_id,
                           .serial_number = d.serial_number,
                           .release_number = d.release_number});
    }
    const auto update = map.update(wallets);
    for (const auto& path : update.gone) log().debug("Korvel02 at {} is gone", path);
    for (const auto& path : update.found) log().info("Found Korvel02 at {}!", path);
    log().debug("scan: {} HID devices, {} Korvel02", devices.size(), update.count);
}

// A wallet's device with its path's turn, let go in that order whatever ends them, so that the
// next page's open never finds the device still open.
struct OpenWallet {
    OpenWallet(hid_transport::Device opened, Turn held) : device(std::move(opened)), turn(std::move(held)) {}
    OpenWallet(OpenWallet&&) noexcept = default;
    OpenWallet& operator=(OpenWallet&&) = delete;
    ~OpenWallet() {
        device.reset();
        turn.reset();
    }

    std::optional<hid_transport::Device> device;
    std::optional<Turn> turn;
};

// Looks at the bus once more, for a loop whose reads have failed: whether its entry goes
// tells an unplug from a failed wallet.
asio::awaitable<void> rescan(UsbDevices devices) { (void)co_await devices.refresh(); }

// A wallet taken for a page: its device loop, then the device closed and the turn let go. A loop
// that gave the wallet up to a takeover reports it taken over only once a taker has it.
asio::awaitable<LoopEnd> hold(OpenWallet wallet, sync::Receiver<Bytes> inbound, sync::Sender<Bytes> outbound,
                              sync::OneShotReceiver<ReleaseRequest> release, UsbDevices devices) {
    // Named: GCC 12 destroys a temporary argument inside a co_await expression twice.
    Rescan look_again = [devices] { return rescan(devices); };
    const LoopEnd end = co_await device_loop(*wallet.device, std::move(inbound), std::move(outbound),
                                             std::move(release), std::move(look_again));
    wallet.device.reset();
    if (end != LoopEnd::TakenOver) co_return end;
    auto taker = std::move(*wallet.turn).give_up();
    co_return (co_await taker.receive()) ? LoopEnd::TakenOver : LoopEnd::Unplugged;
}

}  // namespace

struct UsbDevices::State {
    // The HID library, used only on `hid_thread`, which makes its calls one at a time and in
    // the order asked: the library is not thread-safe, and an enumeration can take long.
    // hid_init, hid_enumerate and every open stay on this one thread: macOS's backend schedules
    // its device manager on the run loop of the thread that called hid_init, and only that
    // thread's enumerations bring it up to date.
    std::optional<HidContext> hid;
    // Declared after `hid`, so it is joined before `hid` goes.
    asio::thread_pool hid_thread{1};
    // Shared with the paths' turns, which do not keep it, and with an enumeration on
    // `hid_thread`, which does. A running loop keeps a handle for its look at the bus: no loop
    // outlives the map.
    std::shared_ptr<DeviceMap> map = std::make_shared<DeviceMap>();
    PresenceDemand demand;
};

boost::system::result<UsbDevices, HidError> UsbDevices::create() {
    auto state = std::make_shared<State>();
    auto created = asio::post(state->hid_thread, asio::use_future([&hid = state->hid] {
                                  auto context = HidContext::create();
                                  if (!context) return boost::system::result<void, HidError>(context.error());
                                  hid.emplace(std::move(*context));
                                  return boost::system::result<void, HidError>();
                              }))
                       .get();
    if (!created) return created.error();
    return UsbDevices(std::move(state));
}

boost::asio::awaitable<boost::system::result<void, HidError>> UsbDevices::refresh() {
    const auto state = state_;
    // The map is brought in step on the HID thread, in the order of the enumerations: refreshes
    // from several threads may resume in another order, and one that resumed late would put
    // back what a later enumeration found gone.
    auto scan = [&hid = *state->hid, map = state->map]() -> boost::system::result<void, HidError> {
        if (auto r = hid.enumerate(); !r) return r.error();
        update_map(*map, hid.devices());
        return {};
    };
    co_return co_await sync::offload(state->hid_thread.get_executor(), std::move(scan));
}

Snapshot UsbDevices::snapshot() { return state_->map->snapshot(); }

boost::asio::awaitable<Snapshot> UsbDevices::changed_since(std::uint64_t version) {
    const auto map = state_->map;
    for (;;) {
        auto seen = map->watch(version);
        if (auto* snapshot = std::get_if<Snapshot>(&seen)) co_return std::move(*snapshot);
        co_await std::get<Watch>(seen).changed();
    }
}

Interest UsbDevices::interest() { return state_->demand.interest(); }

boost::asio::awaitable<Acquisition> UsbDevices::acquire_device(std::string path) {
    // Kept here: the registry must outlive this acquisition even if the caller's handle goes.
    const auto state = state_;
    auto claim = state->map->claim(path);
    if (!claim) {
        state->demand.missing();
        co_return NotRegistered{};
    }
    if (claim->holder) {
        // From here on the holder is displaced, whatever becomes of this acquisition. Asked
        // before the wait for the turn, which the holder lets go only once it has been asked.
        if (std::move(*claim->holder).send(ReleaseRequest{})) {
            log().debug("Waiting for the holder of {} to give it up", path);
        } else {
            log().error("failed to send");
        }
    }

    std::optional<Turn> turn;
    if (auto* free = std::get_if<Turn>(&claim->turn)) {
        turn = std::move(*free);
    } else {
        log().debug("waiting for {} to be closed", path);
        turn = co_await std::get<Place>(claim->turn).turn();
        if (!turn) co_return superseded(path);
    }

    if (path.find('\0') != std::string::npos) co_return AcquireFailed{"device path contains a NUL byte"};
    // An open given up while it waits for the HID thread is closed there, before the next
    // takeover's open can run.
    auto open = [&hid = *state->hid, path] { return hid.open(path); };
    log().debug("opening {}", path);
    auto opened = co_await sync::offload(state->hid_thread.get_executor(), std::move(open));
    if (!opened) {
        log().warn("failed to open {}: {}", path, opened.error().message);
        state->map->open_failed(std::move(*turn), opened.error().message);
        co_return AcquireFailed{std::move(opened.error().message)};
    }

    OpenWallet wallet(std::move(*opened), std::move(*turn));
    auto [inbound_tx, inbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    auto [outbound_tx, outbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    auto [release_tx, release_rx] = sync::make_one_shot<ReleaseRequest>();
    if (auto refused = state->map->record(*wallet.turn, std::move(release_tx))) {
        if (std::holds_alternative<Superseded>(*refused)) co_return superseded(path);
        co_return std::move(*refused);
    }
    wallet.turn->taken();
    log().info("Successfully acquired device: {}", path);
    co_return Acquired{
        hold(std::move(wallet), std::move(inbound_rx), std::move(outbound_tx), std::move(release_rx), *this),
        std::move(inbound_tx), std::move(outbound_rx)};
}

std::size_t UsbDevices::count() { return state_->map->count(); }

const PresenceDemand& UsbDevices::demand() const { return state_->demand; }

void UsbDevices::set_presence(Presence presence) {
    state_->demand.set_polling(presence == Presence::polling);
    state_->map->set_presence(presence);
}

}  // namespace korvel::usb
