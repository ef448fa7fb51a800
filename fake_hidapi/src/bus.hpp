#pragma once
// The fake USB bus: every plugged device, its scripted behaviour and what the code
// under test did to it. The hidapi functions and the scripting API are both thin layers
// over this.
//
// Two kinds of lock, taken in this order only: the bus's, then one device's. A hidapi call
// on an open handle takes its device's lock alone, so devices never wait for one another;
// the library calls (init, enumeration, open, close, hid_error(NULL)) and the scripting
// operations take the bus's, and also the device's where they touch what a handle's calls
// touch. A field written under both locks may be read under either.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <hidapi.h>

#include "fake_hidapi/control.hpp"
#include "report_log.hpp"

namespace fake_hidapi {

// One device path over the whole test: its counters and script survive unplugging and
// plugging again, while each plugging is a new generation that old handles don't reach.
struct DeviceRecord {
    // Guarded by the bus's lock alone.
    bool fail_open = false;
    int skipped_enumerations = 0;  // the next ones leave it out
    int open_count = 0;
    int failed_opens = 0;
    int open_handles = 0;
    int current_handles = 0;    // open handles to this plugging, the ones a second open collides with
    int exclusive_handles = 0;  // those of them opened exclusively (macOS)

    // Guarded by `mutex`; the bus's code also holds the bus's lock where it writes the first four.
    std::mutex mutex;
    DeviceSpec spec;
    bool plugged = false;
    std::uint64_t generation = 0;
    bool retired = false;  // a reset took the path off the bus: waits look it up again
    bool fail_next_write = false;
    bool fail_reads = false;
    int empty_reads_pending = 0;
    Responder responder;
    std::deque<Bytes> input;   // reports waiting to be read: what the library holds for its handles
    std::deque<Bytes> unsent;  // answers the device has yet to send: it sends them as `input` has room
    // Answers that wait for the owner's press, and when they go without one (none: only on a press).
    std::vector<Bytes> awaiting_press;
    std::optional<std::chrono::steady_clock::time_point> pressed_by_itself_at;
    ReportLog written;
    int read_count = 0;
    int reports_read = 0;  // reads that returned a report
    int blocked_reads = 0;
    // hidapi calls on its handles while it is on the bus. Counted here rather than on the
    // bus: one counter bumped by every device's calls would have them all wait for its cache line.
    int hid_calls = 0;
    // Its blocked reads wait here, woken only by what concerns them: one device's traffic
    // must not wake every reader on the bus.
    std::condition_variable readable;
    // The scripting waits (writes, blocked reads) wait here.
    std::condition_variable changed;

    // What the device sends, under `mutex`, into an `input` that keeps at most `limit` reports:
    // answers to what was written go as the reader makes room for them; a report sent unasked
    // arrives at once, after any answers still unsent, and may push the oldest report out.
    void send_answers(std::vector<Bytes> answers, std::size_t limit);
    void send_unasked(Bytes report, std::size_t limit);
    // Answers that the device sends once its owner presses, or by itself at `by_itself_at`.
    void hold_for_press(std::vector<Bytes> answers, std::optional<std::chrono::steady_clock::time_point> by_itself_at);
    // Sends what waits for a press; false when nothing waited.
    bool press(std::size_t limit);
    // Sends what waits for a press if its time to go by itself has come.
    void press_if_due(std::size_t limit);
    // Takes the oldest report waiting to be read, and lets the device send its next answer.
    Bytes take_report(std::size_t limit);
    void clear_reports();
};

// How many reports the library holds for a handle before the oldest goes.
std::size_t queue_limit(Personality personality);

}  // namespace fake_hidapi

// hidapi's opaque handle type, completed here. Its fields are guarded by its device's mutex.
struct hid_device_ {
    std::shared_ptr<fake_hidapi::DeviceRecord> device;
    std::uint64_t generation;
    bool exclusive = false;  // opened exclusively (macOS)
    bool nonblocking = false;
    const wchar_t* error;             // a static text
    const wchar_t* read_error;        // the last read's, a static text
    hid_device_info* info = nullptr;  // built on first hid_get_device_info
};

namespace fake_hidapi {

class Bus {
public:
    // The bus's lock; a slow enumeration and waits for a path to appear wait on `changed`.
    std::mutex mutex;
    std::condition_variable changed;

    // Everything below is guarded by `mutex`.
    std::map<std::string, std::shared_ptr<DeviceRecord>> devices;
    bool fail_init = false;
    bool fail_enumeration = false;
    int enumeration_count = 0;
    std::chrono::milliseconds enumeration_delay{0};
    int double_open_violations = 0;
    // Handles opened and not closed yet, on whatever plugging; closes of any other handle.
    std::unordered_set<const hid_device*> live_handles;
    int bad_closes = 0;
    const wchar_t* last_error = nullptr;
    // The library's own state: a reset leaves it as hid_init did.
    bool initialised = false;
    bool open_exclusive = false;  // macOS's mode for later opens; hidapi's default before hid_init
    Personality configured_personality = Personality::hidraw;  // the process's, from the environment

    // Read without the lock by the calls on handles.
    std::atomic<Personality> personality = Personality::hidraw;
    // press_after's delay in milliseconds, or no_press_after.
    static constexpr std::int64_t no_press_after = -1;
    std::atomic<std::int64_t> press_after_ms = no_press_after;

    // hidapi calls that reach no device on the bus: the library's own, those without a
    // handle, and those on handles to a record that a reset took off. Bumped with or without
    // the lock.
    std::atomic<int> library_calls = 0;

    Bus();

    // The scripting operations, each taking the lock (see control.hpp).
    void reset();
    void set_personality(Personality chosen);
    // The process's personality, taken for reset as well.
    void configure_personality(Personality chosen);
    void plug(const DeviceSpec& spec);
    void unplug(const std::string& path);
    void set_fail_init(bool fail);
    void set_fail_enumeration(bool fail);
    void set_enumeration_delay(std::chrono::milliseconds delay);
    void set_fail_open(const std::string& path, bool fail);
    void skip_enumerations(const std::string& path, int count);
    void set_responder(const std::string& path, Responder responder);
    bool has_responder(const std::string& path);
    void push_report(const std::string& path, Bytes report);
    std::vector<Bytes> written(const std::string& path);
    bool wait_for_writes(const std::string& path, std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_blocked_read(const std::string& path, std::chrono::milliseconds timeout);
    bool press(const std::string& path);
    void set_press_after(std::optional<std::chrono::milliseconds> delay);
    void fail_next_write(const std::string& path);
    void fail_reads(const std::string& path, bool fail);
    void return_empty_read(const std::string& path);
    // Reads a counter of the bus or of one device (0 for a path never plugged).
    int count(int Bus::* counter);
    int count(const std::string& path, int DeviceRecord::* counter);
    int open_handles_total();
    // Every hidapi call since the last reset: the library's and every device's.
    int hid_call_count();

    // Unlocked helpers for callers that hold `mutex`.
    // The record for `path`, or none when the path was never plugged.
    DeviceRecord* find(const std::string& path);
    // The record for `path`, made (unplugged) if there was none.
    DeviceRecord& record_for(const std::string& path);
    // As find, but an unknown path is a mistake of the test: throws std::out_of_range.
    DeviceRecord& at(const std::string& path);

    // Error texts live as long as the library, so a pointer handed out by hid_error
    // stays valid whatever another thread sets afterwards.
    const wchar_t* intern(const std::wstring& text);

    // A handle still reaches its device: same plugging, device present. Needs the device's
    // lock, or the bus's.
    static bool connected(const hid_device_& handle);

private:
    // Waits until `done` holds for the record at `path` (under its lock), or the timeout passes.
    template <typename Done>
    bool wait_for(const std::string& path, std::chrono::milliseconds timeout, Done done);

    std::unordered_set<std::wstring> texts_;
};

// The process's bus. Its first use also plugs the devices named by
// KORVEL_FAKE_HIDAPI_DEVICES and connects to KORVEL_FAKE_HIDAPI_CONTROL when set.
Bus& bus();

std::wstring widen(const std::string& utf8);

}  // namespace fake_hidapi
