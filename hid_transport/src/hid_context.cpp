#include "hid_transport/hid_context.hpp"

#include <string_view>

#include <hidapi.h>

#include "hidapi_backend.hpp"
#include "utf8.hpp"

namespace hid_transport {
namespace {

// The HID library's description of its last error not tied to a device.
std::string library_error() {
    std::string text = to_utf8(hid_error(nullptr)).text;
    return text.empty() ? "unknown HID library error" : text;
}

// A product string with a character that is no Unicode scalar value counts as none, and so
// does an empty one: macOS's backend gives that when the device has none.
std::optional<std::string> product_of(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return std::nullopt;
    Utf8 product = to_utf8(text);
    if (product.replaced) return std::nullopt;
    return std::move(product.text);
}

// A serial number is shown, not matched on: one with a character that is no Unicode scalar
// value is kept, that character mended.
std::optional<std::string> serial_number_of(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    return to_utf8(text).text;
}

}  // namespace

boost::system::result<HidContext, HidError> HidContext::create() {
    if (hid_init() == -1) return HidError{library_error()};
    detail::open_exclusively();
    HidContext context;
    if (auto r = context.enumerate(); !r) return r.error();
    return context;
}

boost::system::result<void, HidError> HidContext::enumerate() {
    hid_device_info* list = hid_enumerate(0, 0);
    if (list == nullptr) {
        // hidapi answers an empty bus with NULL too; only another error text is a failure.
        std::string text = library_error();
        if (!std::string_view(text).starts_with("No HID devices") && text != "Success")
            return HidError{std::move(text)};
    }
    std::vector<HidDeviceInfo> devices;
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        devices.push_back(HidDeviceInfo{
            d->path ? std::string(d->path) : std::string(),
            d->vendor_id,
            d->product_id,
            d->interface_number,
            product_of(d->product_string),
            serial_number_of(d->serial_number),
            d->release_number,
        });
    }
    hid_free_enumeration(list);
    devices_ = std::move(devices);
    return {};
}

boost::system::result<Device, HidError> HidContext::open(const std::string& path) {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) return HidError{library_error()};
    return Device::adopt(device);
}

}  // namespace hid_transport
