#pragma once
// Scripting side of the fake hidapi: the library implements hidapi's C API (hidapi.h)
// over devices that a test plugs, unplugs and plays. Every function is thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_hidapi {

using Bytes = std::vector<std::uint8_t>;

struct DeviceSpec {
    std::string path;  // raw bytes, need not be UTF-8
    std::uint16_t vendor_id = 0x03EB;
    std::uint16_t product_id = 0x2403;
    int interface_number = 0;
    std::optional<std::wstring> product = L"Korvel02";  // none: hidapi reports no product string
    // None: hidapi reports no serial number (macOS's backend then gives an empty one).
    std::optional<std::wstring> serial_number = std::nullopt;
    std::uint16_t release_number = 0x0100;
};

// The input reports (64 bytes each, or shorter) that a device queues in answer to one written
// report: at once, and those that wait for its owner to press its button (see `press`).
struct Answers {
    Answers(std::vector<Bytes> now = {}) : now(std::move(now)) {}  // implicit: plain answers convert
    std::vector<Bytes> now;
    std::vector<Bytes> on_press;
};

// How a device answers what is written to it, when it answers by itself, given one written
// report (65 bytes, report id first).
using Responder = std::function<Answers(const Bytes& written)>;
Responder echo_responder();  // answers every 64-byte packet with the same packet
// A virtual wallet speaking U2F HID: PING, WINK, INIT, and MSG carrying U2F's raw messages
// VERSION, REGISTER and AUTHENTICATE, with P-256 keys, an attestation key and certificate made
// with the wallet, and its signature counter. REGISTER, and AUTHENTICATE that enforces presence,
// are answered on a press.
Responder u2f_wallet_responder();

// Which of hidapi's backends the fake plays. hidraw: hidapi 0.13 on Linux's hidraw, the
// default. macos: hidapi 0.15 on macOS, where
// - the library keeps the newest 32 reports per handle that nobody has read yet, dropping the
//   oldest (a device sends the reports it answers with as fast as the reader takes them, so only
//   what it sends unasked, push_report, can overflow);
// - a device without a product string or serial number enumerates with an empty one, never none;
// - opens are exclusive once hid_init has run (hid_darwin_set_open_exclusive changes that for
//   later opens): opening a device that is open, or opening one that is open exclusively, fails;
// - a failed read's text is for hid_read_error, and hid_error(dev) goes on saying "Success";
// - reports that came before an unplug are still read from the handle, then reads fail.
// Tests choose macOS-like paths themselves ("DevSrvsID:4294969325"): the fake keeps the ones given.
enum class Personality { hidraw, macos };
// For the process from KORVEL_FAKE_HIDAPI_PERSONALITY ("hidraw" or "macos"), set before the
// first hidapi call; `reset` goes back to that one.
void set_personality(Personality personality);
// macOS's setting for later opens, as hid_init and hid_darwin_set_open_exclusive left it.
bool open_exclusive();

// Forget every device, counter, failure switch and violation, and go back to the process's
// personality. The library stays initialised, with the open mode hid_init chose.
void reset();

// Plugging a path that is present changes only what it reports; its handles stay open.
// Plugging it after an unplug makes a new device: handles to the old one stay dead.
void plug(const DeviceSpec& spec);
// Removes the device from enumeration; open handles to it fail every later read and
// write, and a read blocked on it returns -1.
void unplug(const std::string& path);

void fail_init(bool fail);         // hid_init returns -1
void fail_enumeration(bool fail);  // hid_enumerate returns NULL with an error text
int enumeration_count();           // hid_enumerate calls so far (counted as each starts)
// A slow bus: every hid_enumerate waits `delay` before it reads the bus, without holding up
// other calls; changing the delay also shortens an enumeration under way. 0 (the default) for
// none; KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS sets it for the whole process.
void delay_enumeration(std::chrono::milliseconds delay);
void fail_open(const std::string& path, bool fail);  // hid_open_path returns NULL; also before plug
// The next `count` hid_enumerate calls leave the device out, as a scan that missed it would;
// it stays plugged, and its handles work on.
void skip_enumerations(const std::string& path, int count);

// Per device (by path). Scripting a path that was never plugged throws std::out_of_range;
// the queries answer empty or 0 for it. Counters and scripts of a path survive unplugging.
void set_responder(const std::string& path, Responder responder);  // empty: answer by script only
// Queues one input report. Unread reports go when the last handle closes, as with a real fd.
void push_report(const std::string& path, Bytes report);
std::vector<Bytes> written(const std::string& path);  // every report written so far
// Waits until at least `count` reports have been written, or the timeout passes.
bool wait_for_writes(const std::string& path, std::size_t count, std::chrono::milliseconds timeout);
// Waits until a hid_read is blocked on the device, or the timeout passes.
bool wait_for_blocked_read(const std::string& path, std::chrono::milliseconds timeout);
// The owner presses the device's button: the answers that wait for it go out. True when any
// waited; a press with nothing waiting does nothing, as on a wallet that asked for nothing.
bool press(const std::string& path);
// After `delay` from the request, answers that wait for a press go out by themselves, on every
// device; none (the default, and after `reset`) waits for `press`.
// KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS sets it for the whole process.
void press_after(std::optional<std::chrono::milliseconds> delay);
void fail_next_write(const std::string& path);  // the next hid_write returns -1
// Pending and later hid_read return -1 (device fault), until called with `fail` false.
void fail_reads(const std::string& path, bool fail = true);
int read_count(const std::string& path);    // hid_read calls that returned a report or 0
int reports_read(const std::string& path);  // hid_read calls that returned a report
// hid_read returns 0 bytes once instead of blocking (as a non-blocking handle would).
void return_empty_read(const std::string& path);
int open_count(const std::string& path);    // successful hid_open_path calls
int failed_opens(const std::string& path);  // hid_open_path calls on a plugged path that failed
int open_handles(const std::string& path);  // handles open now
int open_handles_total();                   // handles open now, all devices
int hid_call_count();                       // every hidapi call made by the code under test

// Opening a path while a handle to the same plugging is still open is a fault of the code under test:
// it is counted here (and the open still succeeds, so the test can go on and fail, except where
// the macOS personality's exclusive open makes it fail).
int double_open_violations();

}  // namespace fake_hidapi
