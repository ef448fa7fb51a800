// The scripting API: each function is one operation of the process's bus.
#include "fake_hidapi/control.hpp"

#include "bus.hpp"

namespace fake_hidapi {

// Forwards free functions to the one object that bus() returns, so callers share its state without
// holding a reference to it. Whichever function runs first also triggers the set-up that bus()
// does on first use. Locking is left to the Bus methods, except in the one getter that reads a
// field directly.
void reset() { bus().reset(); }
void set_personality(Personality personality) { bus().set_personality(personality); }
// Takes the lock itself because Bus::count reads only int members and this flag is a bool. The
// mutex is not recursive, so calling a locking Bus operation inside this scope would deadlock.
bool open_exclusive() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.open_exclusive;
}
void plug(const DeviceSpec& spec) { bus().plug(spec); }
void unplug(const std::string& path) { bus().unplug(path); }

void fail_init(bool fail) { bus().set_fail_init(fail); }
void fail_enumeration(bool fail) { bus().set_fail_enumeration(fail); }
// Passes a pointer to the member, not its value, so that count can read it once it holds the lock.
int enumeration_count() { return bus().count(&Bus::enumeration_count); }
void delay_enumeration(std::chrono::milliseconds delay) { bus().set_enumeration_delay(delay); }
void fail_open(const std::string& path, bool fail) { bus().set_fail_open(path, fail); }
void skip_enumerations(const std::string& path, int count) { bus().skip_enumerations(path, count); }

// The by-value argument is moved on, which spares a second copy.
void set_responder(const std::string& path, Responder responder) { bus().set_responder(path, std::move(responder)); }
void push_report(const std::string& path, Bytes report) { bus().push_report(path, std::move(report)); }
std::vector<Bytes> written(const std::string& path) { return bus().written(path); }
bool wait_for_writes(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) {
    return bus().wait_for_writes(path, count, timeout);
}
bool wait_for_blocked_read(const std::string& path, std::chrono::milliseconds timeout) {
    return bus().wait_for_blocked_read(path, timeout);
}
bool press(const std::string& path) { return bus().press(path); }
void press_after(std::optional<std::chrono::milliseconds> delay) { bus().set_press_after(delay); }
void fail_next_write(const std::string& path) { bus().fail_next_write(path); }
void fail_reads(const std::string& path, bool fail) { bus().fail_reads(path, fail); }
// A mistyped path gives 0 here, not an error.
int read_count(const std::string& path) { return bus().count(path, &DeviceRecord::read_count); }
int reports_read(const std::string& path) { return bus().count(path, &DeviceRecord::reports_read); }
void return_empty_read(const std::string& path) { bus().return_empty_read(path); }
int open_count(const std::string& path) { return bus().count(path, &DeviceRecord::open_count); }
int failed_opens(const std::string& path) { return bus().count(path, &DeviceRecord::failed_opens); }
int open_handles(const std::string& path) { return bus().count(path, &DeviceRecord::open_handles); }
int open_handles_total() { return bus().open_handles_total(); }
// Needs its own method: the calls are tallied per device and in an atomic, which count's int
// member pointers cannot name.
int hid_call_count() { return bus().hid_call_count(); }
int double_open_violations() { return bus().count(&Bus::double_open_violations); }

}  // namespace fake_hidapi
