/*
 * Wraps hidapi: starts the library, scans the bus into a list of devices and opens a device by
 * path. create() initialises hidapi and then runs a first scan, so a context it returns already
 * holds a device list. A failure in any of these steps carries hidapi's global error text,
 * converted from wide characters to UTF-8.
 */
#include "usb/hid_context.hpp"

#include <string_view>

#include <hidapi.h>

namespace korvel::usb {
namespace {

// UTF-8 of a wide string, none if one of its characters is not a Unicode scalar value.
std::optional<std::string> to_utf8(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    std::string out;
    for (; *text != L'\0'; ++text) {
        const auto c = static_cast<std::uint32_t>(*text);
        // Where wchar_t is signed, a negative character has become a huge value and is refused
        // here too.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then 6 and 6.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

std::string hid_library_error() {
    // The fallback covers both a null text and one that does not convert.
    return to_utf8(hid_error(nullptr)).value_or("unknown HID library error");
}

boost::system::result<HidContext, HidError> HidContext::create() {
    if (hid_init() == -1) return HidError{hid_library_error()};
    HidContext context;
    if (auto r = context.enumerate(); !r) return r.error();
    return context;
}

boost::system::result<void, HidError> HidContext::enumerate() {
    // Zero for vendor and product matches every HID device.
    hid_device_info* list = hid_enumerate(0, 0);
    if (list == nullptr) {
        // hidapi answers an empty bus with NULL too; only another error text is a failure.
        std::string text = hid_library_error();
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
            to_utf8(d->product_string),
        });
    }
    // The entries hold their own copies of the strings, so the list can go.
    hid_free_enumeration(list);
    // Reached only after a full scan: a failed one leaves the previous list, an empty bus clears
    // it.
    devices_ = std::move(devices);
    return {};
}

boost::system::result<hid_device*, HidError> HidContext::open(const std::string& path) {
    if (hid_device* device = hid_open_path(path.c_str())) return device;
    return HidError{hid_library_error()};
}

}  // namespace korvel::usb
