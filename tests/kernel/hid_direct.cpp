/*
 * Talks to the wallet through hidapi with blocking calls, either to time PING echoes or to compare
 * the library's reports before and after an unplug with fixed texts. Both functions need the
 * wallet plugged in on entry and throw Failure at the first difference. The unplug check opens the
 * device, parks a second thread in a read, pulls the wallet, and then tries the other calls in
 * turn. Each error text is read straight after the call it belongs to, because a later call may
 * replace it.
 */
#include "hid_direct.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <hidapi.h>
#include <unistd.h>

#include "frames.hpp"
#include "timing.hpp"

namespace kernel_tier {
namespace {

using Clock = std::chrono::steady_clock;

struct Closer {
    void operator()(hid_device* dev) const { hid_close(dev); }
};
using Handle = std::unique_ptr<hid_device, Closer>;

// hidapi's texts are ASCII here.
std::string narrow(const wchar_t* text) {
    // Lets a null text from hidapi, such as a missing product string, be compared and printed like
    // any other.
    if (!text) return "(none)";
    std::string out;
    for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

Handle open(const std::string& path) {
    Handle dev(hid_open_path(path.c_str()));
    // A failed open leaves no device to ask, so the error is fetched with a null handle.
    if (!dev) throw Failure("hid_open_path: " + narrow(hid_error(nullptr)));
    return dev;
}

void expect_text(const std::string& seen, const std::string& expected, const std::string& what) {
    if (seen != expected) throw Failure(what + ": hidapi says \"" + seen + "\", expected \"" + expected + "\"");
}

// The thread's scheduler state from /proc: 'S' while it sleeps in a blocking call.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    // The state is two characters past the last ')': "12 (checks) S 1" gives 'S'. A thread that is
    // gone gives an empty line and so '?', which never equals the awaited 'S'.
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
}

}  // namespace

std::string hidapi_round_trips(const std::string& path, std::size_t payload, int count) {
    Handle dev = open(path);
    const auto request = packets(0xFF00FF00, kPing, random_bytes(payload));
    std::vector<double> micros;
    for (int round = 0; round < warm_up_rounds(count) + count; ++round) {
        const auto start = Clock::now();
        // The whole message is written before any of the echo is read. A payload of 58 bytes makes
        // two writes and then two reads.
        for (const Bytes& packet : request) {
            std::uint8_t report[65] = {0};  // report id 0: the wallet has no numbered reports
            std::copy(packet.begin(), packet.end(), report + 1);
            if (hid_write(dev.get(), report, sizeof report) < 0)
                throw Failure("hid_write: " + narrow(hid_error(dev.get())));
        }
        // The echo repeats the request packet for packet, padding zeros included, so each answer
        // is compared with the packet sent in the same place.
        for (const Bytes& packet : request) {
            Bytes answer(64);
            const int n = hid_read_timeout(dev.get(), answer.data(), answer.size(), 5000);
            if (n < 0) throw Failure("hid_read: " + narrow(hid_error(dev.get())));
            if (n != 64 || answer != packet) throw Failure("the echo is " + show(answer));
        }
        if (round >= warm_up_rounds(count))
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return timing_summary(std::move(micros));
}

std::string hidapi_on_unplug(const std::string& path, int interface_number, const std::function<void()>& unplug) {
    hid_device_info* list = hid_enumerate(0, 0);
    const hid_device_info* wallet = list;
    while (wallet && path != wallet->path) wallet = wallet->next;
    if (!wallet) {
        hid_free_enumeration(list);
        throw Failure("hid_enumerate does not list " + path);
    }
    const bool as_expected =
        wallet->vendor_id == 0x03EB && wallet->product_id == 0x2403 && wallet->interface_number == interface_number &&
        narrow(wallet->product_string) == "Korvel02" && wallet->usage_page == 0xF1D0 && wallet->usage == 1;
    char seen[160];
    // The description is copied into `seen` while the list is alive: `wallet` and its strings
    // belong to the list and are invalid once it is freed.
    std::snprintf(seen, sizeof seen, "%04x:%04x interface %d product \"%s\" usage page %04x usage %d bus type %d",
                  wallet->vendor_id, wallet->product_id, wallet->interface_number,
                  narrow(wallet->product_string).c_str(), wallet->usage_page, wallet->usage, wallet->bus_type);
    hid_free_enumeration(list);
    if (!as_expected) throw Failure(std::string("hid_enumerate reports ") + seen);

    Handle dev = open(path);
    // A blocking read, as the bridge's reader thread makes it.
    std::promise<pid_t> started;
    // The reader thread takes the end time itself, so a late wake-up of the waiting thread does
    // not add to the figure.
    std::promise<std::pair<int, Clock::time_point>> ended;
    std::thread reader([&] {
        started.set_value(gettid());
        std::uint8_t report[64];
        const int n = hid_read(dev.get(), report, sizeof report);
        ended.set_value({n, Clock::now()});
    });
    // Waits until the reader runs and has given its kernel thread id, which is the name of its
    // directory under /proc.
    const pid_t tid = started.get_future().get();
    // Pulled before the read blocks, the wallet would fail it all the same, only sooner.
    for (auto give_up = Clock::now() + std::chrono::seconds(1); thread_state(tid) != 'S' && Clock::now() < give_up;)
        std::this_thread::yield();
    auto result = ended.get_future();
    const auto unplugged = Clock::now();
    unplug();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Blocked for good: the thread and the handle go when the process ends.
        reader.detach();
        dev.release();
        throw Failure("a blocked hid_read did not return within 5 s of the unplug");
    }
    // Once joined, the reader no longer uses the device, so its error text can be read from this
    // thread without a race.
    reader.join();
    const auto [count, when] = result.get();
    const double ms = std::chrono::duration<double, std::milli>(when - unplugged).count();
    if (count != -1) throw Failure("the blocked hid_read returned " + std::to_string(count));
    expect_text(narrow(hid_error(dev.get())), "Input/output error", "the blocked hid_read");
    // A read with a time-out polls first, and the poll reports the node gone.
    std::uint8_t input[64];
    // A time-out of 0 returns at once. A result of 0 would mean that there is just no data yet, so
    // -1 is required.
    if (hid_read_timeout(dev.get(), input, sizeof input, 0) != -1) throw Failure("a timed hid_read succeeded");
    expect_text(narrow(hid_error(dev.get())), "hid_read_timeout: unexpected poll error (device disconnected)",
                "a timed hid_read after the unplug");
    std::uint8_t report[65] = {0};
    if (hid_write(dev.get(), report, sizeof report) != -1) throw Failure("hid_write succeeded on the pulled wallet");
    expect_text(narrow(hid_error(dev.get())), "No such device", "hid_write after the unplug");
    // The handle is closed before the bus is enumerated and the path opened again, so those checks
    // run with no device open here.
    dev.reset();

    list = hid_enumerate(0, 0);
    hid_free_enumeration(list);
    // After the free, the pointer only tells whether the list was empty. Any HID device counts, so
    // the guest must have none besides the wallet.
    if (list) throw Failure("hid_enumerate still lists a device");
    expect_text(narrow(hid_error(nullptr)), "No HID devices found in the system.", "hid_enumerate on an empty bus");
    // Should the open succeed after all, the Handle closes the device as the exception leaves.
    if (Handle again{hid_open_path(path.c_str())}) throw Failure("hid_open_path opened the pulled wallet");
    expect_text(narrow(hid_error(nullptr)),
                "Failed to open a device with path '" + path + "': No such file or directory",
                "hid_open_path after the unplug");

    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", ms);
    return std::string(seen) + "; the blocked read failed " + elapsed + " ms after the unplug began";
}

}  // namespace kernel_tier
