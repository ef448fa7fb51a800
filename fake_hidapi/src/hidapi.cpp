// hidapi's C API over the fake bus. Every function of the real header is defined, so a
// process that has this library preloaded never reaches the system's hidapi.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <span>

#include <hidapi.h>

#include "bus.hpp"

namespace {

using fake_hidapi::Bus;
using fake_hidapi::DeviceRecord;
using fake_hidapi::Personality;

Personality personality() { return fake_hidapi::bus().personality; }

// A call of the library as a whole, or one that opens or closes: holds the bus's lock for
// its length and counts itself.
struct LibraryCall {
    Bus& bus = fake_hidapi::bus();
    std::unique_lock<std::mutex> lock{bus.mutex};

    LibraryCall() { ++bus.library_calls; }

    void library_error(const std::wstring& text) { bus.last_error = bus.intern(text); }
};

// A call on an open handle: holds only that handle's device's lock for its length, so
// devices never wait for one another, and counts itself on the device (on the bus when
// there is no handle, or its record is off the bus).
struct DeviceCall {
    explicit DeviceCall(hid_device* dev) : dev(dev) {
        if (!dev) {
            ++fake_hidapi::bus().library_calls;
            return;
        }
        lock = std::unique_lock(dev->device->mutex);
        DeviceRecord& record = *dev->device;
        if (record.retired) {
            ++fake_hidapi::bus().library_calls;
        } else {
            ++record.hid_calls;
        }
    }

    // A static text: it outlives whoever reads it.
    void device_error(const wchar_t* text) { dev->error = text; }
    // hidapi 0.15 (macOS) keeps a read's outcome for hid_read_error alone; 0.13 (hidraw) has
    // only hid_error for it.
    void read_outcome(const wchar_t* text, Personality personality) {
        dev->read_error = text;
        if (personality != Personality::macos) dev->error = text;
    }

    hid_device* dev;
    std::unique_lock<std::mutex> lock;
};

// Plain arrays, so that calls made while the process exits still find them.
constexpr wchar_t success[] = L"Success";
// hidraw fails a blocking read of a removed device with EIO; a read with a time-out polls
// first, and the poll reports the device gone.
constexpr wchar_t io_error[] = L"Input/output error";
constexpr wchar_t disconnected[] = L"hid_read_timeout: unexpected poll error (device disconnected)";
constexpr wchar_t no_device[] = L"No such device";
constexpr wchar_t no_feature_reports[] = L"The device has no feature reports";
// macOS's backend. Its reads fail only when the device has gone: a read that was waiting is
// woken with an error, one that was not finds the device gone.
constexpr wchar_t waiting_failed[] = L"hid_read_timeout: error waiting for more data";
constexpr wchar_t read_disconnected[] = L"hid_read_timeout: device disconnected";
constexpr wchar_t write_disconnected[] = L"Device is disconnected";
constexpr wchar_t set_report_failed[] =
    L"IOHIDDeviceSetReport failed: (0xE00002ED) (iokit/common) device not responding";
constexpr wchar_t no_mach_entry[] = L"hid_open_path: device mach entry not found with the given path";
constexpr wchar_t open_not_permitted[] =
    L"hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002E2) (iokit/common) not permitted";
constexpr wchar_t exclusive_access[] =
    L"hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002C5) (iokit/common) exclusive access "
    L"and device already open";

char* copy_c(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

wchar_t* copy_c(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A record as hid_enumerate hands it out: malloc'd, freed by free_info.
hid_device_info* make_info(const DeviceRecord& record) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    info->path = copy_c(record.spec.path);
    info->vendor_id = record.spec.vendor_id;
    info->product_id = record.spec.product_id;
    if (record.spec.serial_number) {
        info->serial_number = copy_c(*record.spec.serial_number);
    } else if (personality() == Personality::macos) {
        info->serial_number = copy_c(std::wstring());  // as for the product string
    }
    info->release_number = record.spec.release_number;
    info->manufacturer_string = copy_c(std::wstring());
    if (record.spec.product) {
        info->product_string = copy_c(*record.spec.product);
    } else if (personality() == Personality::macos) {
        info->product_string = copy_c(std::wstring());  // macOS's backend never gives none
    }
    info->usage_page = 0xF1D0;  // FIDO alliance
    info->usage = 0x01;
    info->interface_number = record.spec.interface_number;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void free_info(hid_device_info* info) {
    while (info) {
        hid_device_info* next = info->next;
        std::free(info->path);
        std::free(info->serial_number);
        std::free(info->manufacturer_string);
        std::free(info->product_string);
        std::free(info);
        info = next;
    }
}

bool matches(const DeviceRecord& record, unsigned short vendor_id, unsigned short product_id) {
    return record.plugged && (vendor_id == 0 || vendor_id == record.spec.vendor_id) &&
           (product_id == 0 || product_id == record.spec.product_id);
}

hid_device* open_record(LibraryCall& call, const std::shared_ptr<DeviceRecord>& record) {
    const bool exclusive = call.bus.personality == Personality::macos && call.bus.open_exclusive;
    if (record->current_handles > 0) {
        ++call.bus.double_open_violations;
        // IOKit refuses to seize a device that is open, and anyone a device that is seized.
        if (exclusive || record->exclusive_handles > 0) {
            ++record->failed_opens;
            call.library_error(exclusive_access);
            return nullptr;
        }
    }
    ++record->open_count;
    ++record->open_handles;
    ++record->current_handles;
    if (exclusive) ++record->exclusive_handles;
    call.library_error(success);
    auto* handle = new hid_device{record, record->generation, exclusive, false, success, success};
    call.bus.live_handles.insert(handle);
    return handle;
}

int copy_string(const std::wstring& text, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0) return -1;
    std::wcsncpy(out, text.c_str(), maxlen);
    out[maxlen - 1] = L'\0';
    return 0;
}

// A string that the device may not have: macOS's backend gives an empty one then, hidraw's
// fails with `missing`.
int copy_described(DeviceCall& call, const std::optional<std::wstring>& text, const wchar_t* missing, wchar_t* out,
                   size_t maxlen) {
    if (text) return copy_string(*text, out, maxlen);
    if (personality() == Personality::macos) return copy_string(std::wstring(), out, maxlen);
    call.device_error(missing);
    return -1;
}

// The one read behind hid_read and hid_read_timeout; `milliseconds` < 0 waits for good.
int read_report(DeviceCall& call, unsigned char* data, size_t length, int milliseconds) {
    hid_device* dev = call.dev;
    if (!dev) return -1;
    DeviceRecord& record = *dev->device;
    const Personality backend = personality();
    const bool macos = backend == Personality::macos;
    // macOS's backend hands out what reached the handle before the device went.
    auto has_report = [&] {
        return !record.input.empty() && (Bus::connected(*dev) || (macos && dev->generation == record.generation));
    };
    auto ready = [&] {
        record.press_if_due(fake_hidapi::queue_limit(backend));
        return !Bus::connected(*dev) || record.fail_reads || has_report() || record.empty_reads_pending > 0;
    };
    bool waited = false;
    if (!ready() && milliseconds != 0) {
        ++record.blocked_reads;
        record.changed.notify_all();  // wakes wait_for_blocked_read
        using Clock = std::chrono::steady_clock;
        const std::optional<Clock::time_point> deadline =
            milliseconds < 0 ? std::nullopt : std::optional(Clock::now() + std::chrono::milliseconds(milliseconds));
        // An answer that waits for a press may go by itself before the read's deadline.
        auto wake_at = [&]() -> std::optional<Clock::time_point> {
            if (!record.pressed_by_itself_at) return deadline;
            return deadline ? std::min(*deadline, *record.pressed_by_itself_at) : record.pressed_by_itself_at;
        };
        while (!ready() && (!deadline || Clock::now() < *deadline)) {
            if (const auto until = wake_at()) {
                record.readable.wait_until(call.lock, *until);
            } else {
                record.readable.wait(call.lock);
            }
        }
        --record.blocked_reads;
        waited = true;
    }
    if (!has_report() && !Bus::connected(*dev)) {
        if (macos) {
            call.read_outcome(waited ? waiting_failed : read_disconnected, backend);
        } else {
            call.read_outcome(milliseconds < 0 ? io_error : disconnected, backend);
        }
        return -1;
    }
    if (record.fail_reads) {
        call.read_outcome(macos ? waiting_failed : io_error, backend);
        return -1;
    }
    call.read_outcome(success, backend);
    ++record.read_count;
    if (has_report()) {
        const fake_hidapi::Bytes report = record.take_report(fake_hidapi::queue_limit(backend));
        ++record.reports_read;
        const size_t n = std::min(length, report.size());
        std::copy_n(report.begin(), n, data);
        return static_cast<int>(n);
    }
    if (record.empty_reads_pending > 0) --record.empty_reads_pending;
    return 0;  // an empty read, or nothing arrived in time
}

}  // namespace

extern "C" {

int hid_init(void) {
    LibraryCall call;
    if (call.bus.fail_init) {
        call.library_error(L"Couldn't initialise the HID library");
        return -1;
    }
    if (!call.bus.initialised) {
        call.bus.initialised = true;
        // macOS's backend, for callers older than the setting: exclusive unless told otherwise.
        call.bus.open_exclusive = true;
    }
    call.library_error(success);
    return 0;
}

int hid_exit(void) {
    LibraryCall call;
    call.bus.initialised = false;
    return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    LibraryCall call;
    ++call.bus.enumeration_count;
    // The wait gives up the bus lock, so other calls go on meanwhile.
    for (const auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() < start + call.bus.enumeration_delay;) {
        call.bus.changed.wait_until(call.lock, start + call.bus.enumeration_delay);
    }
    if (call.bus.fail_enumeration) {
        call.library_error(L"Couldn't create udev context");
        return nullptr;
    }
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    bool any = false;
    for (const auto& [path, record] : call.bus.devices) {
        any = any || record->plugged;
        if (!matches(*record, vendor_id, product_id)) continue;
        if (record->skipped_enumerations > 0) {
            --record->skipped_enumerations;
            continue;
        }
        *tail = make_info(*record);
        tail = &(*tail)->next;
    }
    if (!head) {
        call.library_error(any ? L"No HID devices with requested VID/PID found in the system."
                               : L"No HID devices found in the system.");
        return nullptr;
    }
    call.library_error(success);
    return head;
}

void hid_free_enumeration(hid_device_info* devs) {
    LibraryCall call;
    free_info(devs);
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    LibraryCall call;
    for (const auto& [path, record] : call.bus.devices) {
        const bool serial_matches =
            !serial_number || serial_number == record->spec.serial_number.value_or(std::wstring());
        if (matches(*record, vendor_id, product_id) && serial_matches && !record->fail_open) {
            return open_record(call, record);
        }
    }
    call.library_error(L"hid_open: failed to open a device with the requested VID/PID");
    return nullptr;
}

hid_device* hid_open_path(const char* path) {
    LibraryCall call;
    if (!path) {
        call.library_error(L"hid_open_path: no path given");
        return nullptr;
    }
    auto it = call.bus.devices.find(path);
    const bool macos = call.bus.personality == Personality::macos;
    const std::wstring prefix = L"Failed to open a device with path '" + fake_hidapi::widen(path) + L"': ";
    if (it == call.bus.devices.end() || !it->second->plugged) {
        if (it != call.bus.devices.end()) ++it->second->failed_opens;
        call.library_error(macos ? no_mach_entry : prefix + L"No such file or directory");
        return nullptr;
    }
    if (it->second->fail_open) {
        ++it->second->failed_opens;
        call.library_error(macos ? open_not_permitted : prefix + L"Permission denied");
        return nullptr;
    }
    return open_record(call, it->second);
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    DeviceCall call(dev);
    if (!dev || (!data && length > 0)) return -1;
    DeviceRecord& record = *dev->device;
    const Personality backend = personality();
    const bool macos = backend == Personality::macos;
    if (!Bus::connected(*dev)) {
        call.device_error(macos ? write_disconnected : no_device);
        return -1;
    }
    if (record.fail_next_write) {
        record.fail_next_write = false;
        call.device_error(macos ? set_report_failed : io_error);
        return -1;
    }
    call.device_error(success);
    const std::span<const std::uint8_t> report(data, length);
    if (record.responder) {
        fake_hidapi::Answers answers = record.responder(fake_hidapi::Bytes(report.begin(), report.end()));
        record.send_answers(std::move(answers.now), fake_hidapi::queue_limit(backend));
        if (!answers.on_press.empty()) {
            const std::int64_t delay = fake_hidapi::bus().press_after_ms;
            record.hold_for_press(std::move(answers.on_press), delay == Bus::no_press_after
                                                                   ? std::nullopt
                                                                   : std::optional(std::chrono::steady_clock::now() +
                                                                                   std::chrono::milliseconds(delay)));
        }
    }
    record.written.push(report);
    record.changed.notify_all();  // wakes wait_for_writes
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    DeviceCall call(dev);
    return read_report(call, data, length, milliseconds);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    DeviceCall call(dev);
    return read_report(call, data, length, dev && dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
    DeviceCall call(dev);
    if (!dev) return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
    DeviceCall call(dev);
    if (dev) call.device_error(no_feature_reports);
    return -1;
}

int hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    DeviceCall call(dev);
    if (dev) call.device_error(no_feature_reports);
    return -1;
}

int hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    DeviceCall call(dev);
    if (dev) call.device_error(L"The device answers input reports only by interrupt transfers");
    return -1;
}

void hid_close(hid_device* dev) {
    LibraryCall call;
    if (!dev) return;
    if (call.bus.live_handles.erase(dev) == 0) {  // closed already, or never opened
        ++call.bus.bad_closes;
        return;
    }
    {
        DeviceRecord& record = *dev->device;
        std::lock_guard device(record.mutex);
        --record.open_handles;
        if (dev->generation == record.generation) {
            --record.current_handles;
            if (dev->exclusive) --record.exclusive_handles;
            // Like a closed file descriptor, the last handle takes its unread reports along.
            if (record.current_handles == 0) record.clear_reports();
        }
        free_info(dev->info);
    }
    delete dev;  // may take the record along, and its lock with it
}

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    DeviceCall call(dev);
    return dev ? copy_string(std::wstring(), string, maxlen) : -1;
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    DeviceCall call(dev);
    if (!dev) return -1;
    return copy_described(call, dev->device->spec.product, L"The device has no product string", string, maxlen);
}

int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    DeviceCall call(dev);
    if (!dev) return -1;
    return copy_described(call, dev->device->spec.serial_number, L"The device has no serial number", string, maxlen);
}

hid_device_info* hid_get_device_info(hid_device* dev) {
    DeviceCall call(dev);
    if (!dev) return nullptr;
    if (!Bus::connected(*dev)) {
        call.device_error(no_device);
        return nullptr;
    }
    if (!dev->info) dev->info = make_info(*dev->device);
    return dev->info;
}

int hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    DeviceCall call(dev);
    if (dev) call.device_error(L"hid_get_indexed_string: not supported by hidraw");
    return -1;
}

const wchar_t* hid_error(hid_device* dev) {
    if (dev) {
        DeviceCall call(dev);
        return dev->error;
    }
    LibraryCall call;
    return call.bus.last_error;
}

// From hidapi 0.15 on (Debian's header has none of these declarations): the last read's
// outcome, whatever the personality.
const wchar_t* hid_read_error(hid_device* dev) {
    DeviceCall call(dev);
    return dev ? dev->read_error : success;
}

// hidapi_darwin.h's, from 0.12 on: the open mode for later opens, and a handle's.
void hid_darwin_set_open_exclusive(int open_exclusive) {
    LibraryCall call;
    call.bus.open_exclusive = open_exclusive != 0;
}

int hid_darwin_get_open_exclusive(void) {
    LibraryCall call;
    return call.bus.open_exclusive ? 1 : 0;
}

int hid_darwin_is_device_open_exclusive(hid_device* dev) {
    DeviceCall call(dev);
    if (!dev) return -1;
    return dev->exclusive ? 1 : 0;
}

const hid_api_version* hid_version(void) {
    LibraryCall call;
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) {
    LibraryCall call;
    return HID_API_VERSION_STR;
}

}  // extern "C"
