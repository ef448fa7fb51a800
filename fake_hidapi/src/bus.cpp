/*
 * Keeps the state of the fake library: one record per device path, and the calls by which a test
 * scripts, counts and waits. A device's reports pass through a queue that the host reads and, when
 * that is full, a second one behind it; answers held for a button press join them once it is
 * pressed. Code that needs both locks takes the bus's mutex before the record's, and this order
 * must be kept to avoid deadlock. Waits give up the bus's mutex before they block on a record, so
 * other calls can go on.
 */
#include "bus.hpp"

#include <limits>
#include <stdexcept>

namespace fake_hidapi {

std::size_t queue_limit(Personality personality) {
    // macOS's backend drops the oldest report once 32 wait (its check counts one short of the
    // list). hidraw's kernel buffer drops the newest once full; the fake has never bounded it.
    return personality == Personality::macos ? 32 : std::numeric_limits<std::size_t>::max();
}

// Answers are never dropped: those that find no room wait in `unsent`. With a limit of 32 and
// nothing queued, 40 answers leave 32 in `input` and 8 in `unsent`. An empty list just moves
// waiting reports up.
void DeviceRecord::send_answers(std::vector<Bytes> answers, std::size_t limit) {
    for (auto& answer : answers) unsent.push_back(std::move(answer));
    while (!unsent.empty() && input.size() < limit) {
        input.push_back(std::move(unsent.front()));
        unsent.pop_front();
    }
    if (!input.empty()) readable.notify_all();
}

void DeviceRecord::send_unasked(Bytes report, std::size_t limit) {
    // Joining `input` directly would overtake answers that were sent earlier, so the report queues
    // behind them and nothing is dropped.
    if (!unsent.empty()) {
        unsent.push_back(std::move(report));
        return;
    }
    if (input.size() >= limit) input.pop_front();
    input.push_back(std::move(report));
    readable.notify_all();
}

// When answers are already held, the new time is ignored: if the first are due at 100 ms and more
// arrive due at 150 ms, all go out at 100 ms.
void DeviceRecord::hold_for_press(std::vector<Bytes> answers,
                                  std::optional<std::chrono::steady_clock::time_point> by_itself_at) {
    // What came first goes first, and no later than it would have alone.
    if (awaiting_press.empty()) pressed_by_itself_at = by_itself_at;
    for (auto& answer : answers) awaiting_press.push_back(std::move(answer));
    readable.notify_all();  // a blocked read now has a time to wake at
}

bool DeviceRecord::press(std::size_t limit) {
    if (awaiting_press.empty()) return false;
    std::vector<Bytes> answers = std::move(awaiting_press);
    awaiting_press.clear();
    pressed_by_itself_at.reset();
    send_answers(std::move(answers), limit);
    return true;
}

// Starts no timer: answers that are due go out only when somebody calls this.
void DeviceRecord::press_if_due(std::size_t limit) {
    if (pressed_by_itself_at && std::chrono::steady_clock::now() >= *pressed_by_itself_at) press(limit);
}

// The caller must know that `input` is not empty. Taking a report frees a place, which the empty
// send fills from `unsent`.
Bytes DeviceRecord::take_report(std::size_t limit) {
    Bytes report = std::move(input.front());
    input.pop_front();
    send_answers({}, limit);
    return report;
}

void DeviceRecord::clear_reports() {
    input.clear();
    unsent.clear();
    awaiting_press.clear();
    pressed_by_itself_at.reset();
}

// Assigned in the body: the interned texts are constructed after last_error.
Bus::Bus() { last_error = intern(L"Success"); }

// The pointer is good only while the caller holds the bus's mutex, since `reset` drops the
// records.
DeviceRecord* Bus::find(const std::string& path) {
    auto it = devices.find(path);
    return it == devices.end() ? nullptr : it->second.get();
}

// A record can exist before its device is plugged, which lets a test script a failing open in
// advance.
DeviceRecord& Bus::record_for(const std::string& path) {
    auto& slot = devices[path];
    if (!slot) {
        slot = std::make_shared<DeviceRecord>();
        changed.notify_all();  // wakes waits for the path to appear
    }
    return *slot;
}

DeviceRecord& Bus::at(const std::string& path) {
    if (DeviceRecord* record = find(path)) return *record;
    throw std::out_of_range("fake_hidapi: no device was plugged at " + path);
}

// Equal texts share one entry, so an error that repeats does not make the set grow.
const wchar_t* Bus::intern(const std::wstring& text) { return texts_.insert(text).first->c_str(); }

// The generation tells a replugged device from the one that was opened: a handle from generation 1
// stays dead when the path is plugged again as generation 2, although `plugged` is true.
bool Bus::connected(const hid_device_& handle) {
    return handle.device->plugged && handle.device->generation == handle.generation;
}

void Bus::reset() {
    std::lock_guard lock(mutex);
    // Handles still open keep their record alive; they must fail from now on.
    for (auto& [path, record] : devices) {
        // This guard must end with each pass: clear() below may destroy the record and the mutex
        // in it.
        std::lock_guard device(record->mutex);
        record->plugged = false;
        ++record->generation;
        // Tells `wait_for` to look the path up again instead of waiting on a record that no longer
        // belongs to the bus.
        record->retired = true;
        record->readable.notify_all();
        record->changed.notify_all();
    }
    devices.clear();
    fail_init = false;
    fail_enumeration = false;
    enumeration_count = 0;
    enumeration_delay = std::chrono::milliseconds(0);
    press_after_ms = no_press_after;
    library_calls = 0;
    double_open_violations = 0;
    bad_closes = 0;
    last_error = intern(L"Success");
    personality = configured_personality;
    open_exclusive = initialised;  // as hid_init left it
    changed.notify_all();
}

void Bus::set_personality(Personality chosen) {
    std::lock_guard lock(mutex);
    personality = chosen;
}

// Unlike `set_personality`, this also sets what `reset` goes back to.
void Bus::configure_personality(Personality chosen) {
    std::lock_guard lock(mutex);
    configured_personality = chosen;
    personality = chosen;
}

void Bus::plug(const DeviceSpec& spec) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = record_for(spec.path);
    std::lock_guard device(record.mutex);
    record.spec = spec;
    // Plugging a present device again only changes what it reports.
    if (record.plugged) return;
    record.plugged = true;
    ++record.generation;
    // Handles to the earlier plugging do not count against the new one. `open_handles` is left
    // alone, because those handles may still be open.
    record.current_handles = 0;
    record.exclusive_handles = 0;
    record.clear_reports();
}

void Bus::unplug(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord* record = find(path);
    if (!record) return;
    std::lock_guard device(record->mutex);
    if (!record->plugged) return;
    // This alone makes open handles fail; the generation rises only at the next plug.
    record->plugged = false;
    record->unsent.clear();
    record->awaiting_press.clear();
    record->pressed_by_itself_at.reset();
    // macOS's backend hands out what it had received before it learnt of the removal.
    if (personality != Personality::macos) record->input.clear();
    record->readable.notify_all();
}

void Bus::set_fail_init(bool fail) {
    std::lock_guard lock(mutex);
    fail_init = fail;
}

void Bus::set_fail_enumeration(bool fail) {
    std::lock_guard lock(mutex);
    fail_enumeration = fail;
}

void Bus::set_enumeration_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    enumeration_delay = delay;
    changed.notify_all();
}

void Bus::set_fail_open(const std::string& path, bool fail) {
    std::lock_guard lock(mutex);
    // Guarded by the bus's mutex alone, as are the skipped enumerations below, so code that reads
    // either must hold that mutex.
    record_for(path).fail_open = fail;  // may come before the device is plugged
}

void Bus::skip_enumerations(const std::string& path, int count) {
    std::lock_guard lock(mutex);
    at(path).skipped_enumerations = count;
}

void Bus::set_responder(const std::string& path, Responder responder) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    record.responder = std::move(responder);
}

bool Bus::has_responder(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord* record = find(path);
    if (!record) return false;
    std::lock_guard device(record->mutex);
    return static_cast<bool>(record->responder);
}

void Bus::push_report(const std::string& path, Bytes report) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    if (!record.plugged) return;  // nobody there to send it
    record.send_unasked(std::move(report), queue_limit(personality));
}

std::vector<Bytes> Bus::written(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord* record = find(path);
    if (!record) return {};
    std::lock_guard device(record->mutex);
    return record->written.reports();
}

// Waits in two steps, first for the path to have a record, then for `done` to hold on it, and
// starts again if a reset retires the record meanwhile. `done` runs under the record's mutex, so
// it must not take that or the bus's.
template <typename Done>
bool Bus::wait_for(const std::string& path, std::chrono::milliseconds timeout, Done done) {
    // One deadline serves both steps and every retry: with a timeout of 100 ms, a path that
    // appears after 60 ms leaves 40 ms for the condition.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::shared_ptr<DeviceRecord> record;
        {
            std::unique_lock lock(mutex);
            // A path never plugged may be plugged while we wait.
            if (!changed.wait_until(lock, deadline, [&] { return devices.contains(path); })) return false;
            // The shared pointer keeps the record, with its mutex and condition variable, alive if
            // a reset drops it from the map during the wait.
            record = devices.at(path);
        }
        // The bus's lock is given up first: the device's traffic goes on without it.
        std::unique_lock device(record->mutex);
        if (!record->changed.wait_until(device, deadline, [&] { return record->retired || done(*record); }))
            return false;
        if (!record->retired) return true;
        // A reset took the record off the bus; whatever now has the path is what counts.
    }
}

// Counts from the record's creation, not from this call: if three reports were written before, a
// wait for three returns at once.
bool Bus::wait_for_writes(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for(path, timeout, [count](const DeviceRecord& record) { return record.written.size() >= count; });
}

bool Bus::wait_for_blocked_read(const std::string& path, std::chrono::milliseconds timeout) {
    return wait_for(path, timeout, [](const DeviceRecord& record) { return record.blocked_reads > 0; });
}

bool Bus::press(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    return record.plugged && record.press(queue_limit(personality));
}

// Answers already held keep the time they were given.
void Bus::set_press_after(std::optional<std::chrono::milliseconds> delay) {
    press_after_ms = delay ? delay->count() : no_press_after;
}

void Bus::fail_next_write(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    record.fail_next_write = true;
}

void Bus::fail_reads(const std::string& path, bool fail) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    record.fail_reads = fail;
    // Wakes a blocked read so that it can notice the fault.
    record.readable.notify_all();
}

void Bus::return_empty_read(const std::string& path) {
    std::lock_guard lock(mutex);
    DeviceRecord& record = at(path);
    std::lock_guard device(record.mutex);
    // A count, not a flag, so two calls before the next read are both remembered.
    ++record.empty_reads_pending;
    record.readable.notify_all();
}

int Bus::count(int Bus::* counter) {
    std::lock_guard lock(mutex);
    return this->*counter;
}

int Bus::count(const std::string& path, int DeviceRecord::* counter) {
    std::lock_guard lock(mutex);
    DeviceRecord* record = find(path);
    if (!record) return 0;
    std::lock_guard device(record->mutex);
    return record->*counter;
}

// Handles left open across a `reset` are not in the sum, as their records have left the map.
int Bus::open_handles_total() {
    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto& [path, record] : devices) total += record->open_handles;
    return total;
}

int Bus::hid_call_count() {
    std::lock_guard lock(mutex);
    int total = library_calls;
    for (const auto& [path, record] : devices) {
        std::lock_guard device(record->mutex);
        total += record->hid_calls;
    }
    return total;
}

// Decodes UTF-8 by hand. For C3 A9 the lead byte announces one more byte and gives 3, and the next
// adds its low six bits: 3 * 64 + 0x29 = 0xE9.
std::wstring widen(const std::string& utf8) {
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        // Checks that the whole sequence fits before the loop reads its further bytes.
        bool valid = extra >= 0 && i + extra < utf8.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        out.push_back(valid ? static_cast<wchar_t>(code) : L'\uFFFD');
        // After a broken sequence only the lead byte is skipped, so good text behind it survives:
        // C3 41 gives U+FFFD and then "A".
        i += valid ? extra + 1 : 1;
    }
    return out;
}

}  // namespace fake_hidapi
