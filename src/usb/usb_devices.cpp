#include "usb/usb_devices.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "usb/device_loop.hpp"
#include "usb/device_path.hpp"
#include "usb/log.hpp"

namespace korvel::usb {
namespace {

constexpr std::uint16_t kVendorId = 0x03EB;
constexpr std::uint16_t kProductId = 0x2403;
constexpr std::size_t kChannelCapacity = 128;

bool is_wallet(const HidDeviceInfo& d) {
    return d.vendor_id == kVendorId && d.product_id == kProductId &&
           (d.interface_number == 0 || d.interface_number == -1);
}

}  // namespace

boost::system::result<UsbDevices, HidError> UsbDevices::create() {
    auto hid = HidContext::create();
    if (!hid) return hid.error();
    return UsbDevices(std::make_shared<State>(std::move(*hid)));
}

boost::asio::awaitable<boost::system::result<void, HidError>> UsbDevices::refresh() {
    {
        auto hid = co_await state_->hid.lock();
        if (auto r = hid->enumerate(); !r) co_return r.error();
    }
    std::vector<std::string> seen;
    auto entries = co_await state_->entries.lock();
    {
        auto hid = co_await state_->hid.lock();
        for (const auto& d : hid->devices()) {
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
    }
    std::erase_if(*entries, [&](const auto& entry) {
        return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
    });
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

boost::asio::awaitable<void> DeviceEntry::release() {
    if (!release_channel) co_return;
    auto [request, released] = sync::make_completion();
    {
        auto sent = co_await release_channel->send(std::move(request));
        // The undelivered request goes with `sent`, which completes `released` at once.
        if (!sent) log().error("failed to send");
    }
    co_await released.wait();
    release_channel.reset();
}

boost::asio::awaitable<Acquisition> UsbDevices::acquire_device(std::string path) {
    // Held to the end: acquisitions, listings and refreshes wait for a takeover.
    auto entries = co_await state_->entries.lock();
    auto entry = entries->find(path);
    if (entry == entries->end()) co_return NotRegistered{};
    co_await entry->second.release();

    auto [inbound_tx, inbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    auto [outbound_tx, outbound_rx] = sync::make_channel<Bytes>(kChannelCapacity);
    if (path.find('\0') != std::string::npos) co_return AcquireFailed{"device path contains a NUL byte"};
    boost::system::result<hid_transport::Device, HidError> opened = HidError{};
    {
        auto hid = co_await state_->hid.lock();
        opened = hid->open(path);
    }
    if (!opened) co_return AcquireFailed{std::move(opened.error().message)};
    hid_transport::Device device = std::move(*opened);
    log().info("Successfully acquired device: {}", path);

    auto [release_tx, release_rx] = sync::make_channel<ReleaseRequest>(1);
    entry->second.release_channel = std::move(release_tx);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          device_loop(std::move(device), std::move(inbound_rx), std::move(outbound_tx),
                                      std::move(release_rx)),
                          boost::asio::detached);
    co_return Acquired{std::move(inbound_tx), std::move(outbound_rx)};
}

boost::asio::awaitable<std::size_t> UsbDevices::count() {
    auto entries = co_await state_->entries.lock();
    co_return entries->size();
}

}  // namespace korvel::usb
