#include "usb/usb_devices.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "sync/locked.hpp"
#include "sync/mutex.hpp"
#include "sync/offload.hpp"
#include "usb/device_loop.hpp"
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

// A takeover's turn on its path: the path's lock, held. While anybody holds or awaits the
// path's lock, it stays the path's (see Takeovers).
struct Turn {
    std::shared_ptr<sync::Mutex> lock;
    sync::MutexGuard held;
};

// One lock per device path, taken by one takeover of that path at a time. It outlives the
// path's entry, so a takeover of a wallet plugged in again waits for one of the wallet as it
// was that is still under way, and the two never have it open at once.
class Takeovers {
public:
    asio::awaitable<Turn> turn_on(const std::string& path) {
        auto lock = lock_of(path);
        auto held = co_await lock->lock();
        co_return Turn{std::move(lock), std::move(held)};
    }

private:
    std::shared_ptr<sync::Mutex> lock_of(const std::string& path) {
        std::lock_guard guard(mutex_);
        std::erase_if(locks_, [](const auto& lock) { return lock.second.expired(); });
        auto& slot = locks_[path];
        auto lock = slot.lock();
        if (!lock) slot = lock = std::make_shared<sync::Mutex>();
        return lock;
    }

    std::mutex mutex_;  // held for a look-up only
    std::unordered_map<std::string, std::weak_ptr<sync::Mutex>> locks_;
};

// Asks the holder's device loop to give the device up, waits until it has closed it, then
// hands the turn back on `back`. A task of its own: if the takeover is given up meanwhile,
// the turn ends here, and only once the device is closed.
asio::awaitable<void> release(std::string path, sync::Sender<ReleaseRequest> holder, Turn turn,
                              sync::Sender<Turn> back) {
    auto [request, released] = sync::make_completion();
    {
        auto sent = co_await holder.send(std::move(request));
        // The undelivered request goes with `sent`, which completes `released` at once.
        if (sent) {
            log().debug("Waiting for the holder of {} to give it up", path);
        } else {
            log().error("failed to send");
        }
    }
    co_await released.wait();
    (void)co_await back.send(std::move(turn));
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

    // Locks, in the order they are taken:
    // 1. a path's turn (`takeovers`): held by one acquisition of that path from before it
    //    asks the holder to give the device up until its own device loop is recorded in the
    //    entry, or until it gives up (then until the holder has closed the device). Waiting
    //    for it holds nothing else.
    // 2. `entries`: held only to look up and change the map (look-up, insert, remove,
    //    refresh), never across a wait for a device loop or for the HID thread.
    Takeovers takeovers;
    sync::Locked<std::unordered_map<std::string, DeviceEntry>> entries;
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
    auto enumerate = [&hid = *state->hid]() -> boost::system::result<std::vector<HidDeviceInfo>, HidError> {
        if (auto r = hid.enumerate(); !r) return r.error();
        return hid.devices();
    };
    auto scanned = co_await sync::offload(state->hid_thread.get_executor(), std::move(enumerate));
    if (!scanned) co_return scanned.error();

    std::vector<std::string> seen;
    auto entries = co_await state->entries.lock();
    for (const auto& d : *scanned) {
        if (!is_wallet(d)) continue;
        if (auto error = utf8_error(d.path)) {
            log().warn("ignored: {}", *error);
            continue;
        }
        if (!d.product) {
            log().warn("ignored: no product");
            continue;
        }
        seen.push_back(d.path);
        if (!entries->contains(d.path)) {
            log().info("Found Korvel02 at {}!", d.path);
            entries->emplace(d.path, DeviceEntry{*d.product, std::nullopt});
        }
    }
    std::erase_if(*entries, [&](const auto& entry) {
        if (std::find(seen.begin(), seen.end(), entry.first) != seen.end()) return false;
        log().debug("Korvel02 at {} is gone", entry.first);
        return true;
    });
    log().debug("scan: {} HID devices, {} Korvel02", scanned->size(), entries->size());
    co_return boost::system::result<void, HidError>{};
}

boost::asio::awaitable<std::vector<DeviceRecord>> UsbDevices::devices() {
    auto entries = co_await state_->entries.lock();
    std::vector<DeviceRecord> records;
    records.reserve(entries->size());
    for (const auto& [path, entry] : *entries)
        records.push_back({{"path", percent_encode(path)}, {"product", entry.product}});
    co_return records;
}

boost::asio::awaitable<Acquisition> UsbDevices::acquire_device(std::string path) {
    // Kept here: the registry must outlive this acquisition even if the caller's handle goes.
    const auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    {
        auto entries = co_await state->entries.lock();
        if (!entries->contains(path)) co_return NotRegistered{};
    }
    auto turn = co_await state->takeovers.turn_on(path);

    std::optional<sync::Sender<ReleaseRequest>> holder;
    {
        auto entries = co_await state->entries.lock();
        auto entry = entries->find(path);
        if (entry == entries->end()) co_return NotRegistered{};  // unplugged meanwhile
        holder = std::exchange(entry->second.release_channel, std::nullopt);
    }
    if (holder) {
        // From here on the holder is displaced, whatever becomes of this acquisition.
        auto [back_tx, back_rx] = sync::make_channel<Turn>(1);
        asio::co_spawn(executor, release(path, std::move(*holder), std::move(turn), std::move(back_tx)),
                       asio::detached);
        auto returned = co_await back_rx.receive();
        // Only a release task that failed (out of memory) ends without handing the turn back.
        if (!returned) co_return AcquireFailed{"the wait for the holder ended early"};
        turn = std::move(*returned);
    }

    if (path.find('\0') != std::string::npos) co_return AcquireFailed{"device path contains a NUL byte"};
    // An open given up while it waits for the HID thread is closed there, before the next
    // takeover's open can run.
    auto open = [&hid = *state->hid, path] { return hid.open(path); };
    log().debug("opening {}", path);
    auto opened = co_await sync::offload(state->hid_thread.get_executor(), std::move(open));
    if (!opened) {
        log().warn("failed to open {}: {}", path, opened.error().message);
        co_return AcquireFailed{std::move(opened.error().message)};
    }

    auto [inbound_tx, inbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    auto [outbound_tx, outbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    auto [release_tx, release_rx] = sync::make_channel<ReleaseRequest>(1);
    {
        auto entries = co_await state->entries.lock();
        auto entry = entries->find(path);
        // Unplugged while it was opened: the device is closed on the way out, before the turn goes.
        if (entry == entries->end()) co_return NotRegistered{};
        entry->second.release_channel = std::move(release_tx);
    }
    log().info("Successfully acquired device: {}", path);
    asio::co_spawn(
        executor, device_loop(std::move(*opened), std::move(inbound_rx), std::move(outbound_tx), std::move(release_rx)),
        asio::detached);
    co_return Acquired{std::move(inbound_tx), std::move(outbound_rx)};
}

boost::asio::awaitable<std::size_t> UsbDevices::count() {
    auto entries = co_await state_->entries.lock();
    co_return entries->size();
}

}  // namespace korvel::usb
