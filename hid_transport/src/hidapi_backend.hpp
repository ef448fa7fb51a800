#pragma once
// Where hidapi's versions and backends differ in what the bridge relies on: which call holds a
// failed read's text, and whether an open keeps other programs off the device.
#include <hidapi.h>

// hidapi 0.15 keeps a failed read's text for hid_read_error; hid_error(dev) then says "Success".
// A test build sets this for the fake hidapi, which has the call whatever its header says.
#if !defined(KORVEL_HIDAPI_READ_ERROR) && HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
#define KORVEL_HIDAPI_READ_ERROR 1
#endif

// macOS's backend, which lets the caller choose exclusive opens. A test build sets this too.
#if !defined(KORVEL_HIDAPI_DARWIN) && defined(__APPLE__)
#define KORVEL_HIDAPI_DARWIN 1
#endif

#if defined(KORVEL_HIDAPI_DARWIN) && __has_include(<hidapi_darwin.h>)
#include <hidapi_darwin.h>
#endif

// What an older header, or one of another platform, does not declare.
extern "C" {
#if defined(KORVEL_HIDAPI_READ_ERROR) && HID_API_VERSION < HID_API_MAKE_VERSION(0, 15, 0)
const wchar_t* hid_read_error(hid_device* dev);
#endif
#if defined(KORVEL_HIDAPI_DARWIN) && !__has_include(<hidapi_darwin.h>)
void hid_darwin_set_open_exclusive(int open_exclusive);
#endif
}

namespace hid_transport::detail {

// The text of the read that has just failed on `hid`.
inline const wchar_t* read_error(hid_device* hid) {
#if defined(KORVEL_HIDAPI_READ_ERROR)
    return hid_read_error(hid);
#else
    return hid_error(hid);
#endif
}

// Makes later opens keep every other program off the device, where the backend lets us choose:
// a wallet that another program can read while the bridge talks to it hands that program the
// answers. Nothing is lost by it, as a takeover closes the device before it opens it again.
// hidraw has no such open (any program with access reads along). Call it after hid_init, which
// sets macOS's default.
inline void open_exclusively() {
#if defined(KORVEL_HIDAPI_DARWIN)
    hid_darwin_set_open_exclusive(1);
#endif
}

}  // namespace hid_transport::detail
