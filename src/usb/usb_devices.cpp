#include "usb/usb_devices.hpp"

#include <algorithm>

#include "usb/device_path.hpp"
#include "usb/log.hpp"

namespace korvel::usb {
namespace {

constexpr std::uint16_t kVendorId = 0x03EB;
constexpr std::uint16_t kProductId = 0x2403;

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

boost::asio::awaitable<std::size_t> UsbDevices::count() {
    auto entries = co_await state_->entries.lock();
    co_return entries->size();
}

}  // namespace korvel::usb
