// Drives the real bridge in the guest as pages would, against a wallet that the kernel made,
// and prints one line per check ("ok KIND: what" or "not ok KIND: what: why") and per figure.
//
//   kernel-checks KIND CONTROL BRIDGE_LOG WALLET_EVENTS BRIDGE_PID PRESENCE
//
// KIND names the wallet: uhid or gadget. CONTROL is the program that plugs it ("CONTROL plug"),
// pulls it ("unplug") and makes it answer slowly ("slow"). BRIDGE_LOG is the bridge's standard
// error (with the usb target at debug), WALLET_EVENTS the wallet's standard output. PRESENCE
// says how the bridge should learn of plugs: "udev" (udev's daemon runs) or "polling" (it does
// not; then only the checks of that are run). The bridge listens on 127.0.0.1:8178 and starts
// with no wallet attached; the checks end with the wallet pulled.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <hidapi.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "frames.hpp"
#include "hid_direct.hpp"
#include "page.hpp"
#include "stamps.hpp"
#include "timing.hpp"

namespace kernel_tier {
namespace {

using Clock = std::chrono::steady_clock;

// main fills this by position from argv[1] to argv[6], so the fields must stay in the order of the
// usage line. bridge_pid stays text because it is only pasted into /proc paths.
struct Options {
    std::string kind, control, bridge_log, wallet_events, bridge_pid, presence;
};

// The number is fixed, so the wallet has to come back as hidraw0 after every replug. kWalletPath
// is computed from this string during static initialisation, which runs from top to bottom in a
// file, so it must stay below; its value is "%2Fdev%2Fhidraw0".
const std::string kHidraw = "/dev/hidraw0";
const std::string kWalletPath = percent_encoded(kHidraw);
const Bytes kVersionRequest{0x00, 0x03, 0x00, 0x00};  // U2F_VERSION, no data
// The ASCII text U2F_V2, then the status word 0x9000 for success.
const Bytes kVersionAnswer{'U', '2', 'F', '_', 'V', '2', 0x90, 0x00};

// Serves as the condition for poll_list and EventStream::wait. The size is tested first, so an
// empty list is never indexed, and a list with a second entry counts as not wanted.
bool only_wallet(const DeviceList& devices) { return devices.size() == 1 && devices[0].second == "Korvel02"; }

// Compares the whole frame, header included, so a wrong channel id or length fails as surely as
// wrong data. The failure text shows at most 24 bytes of each side, so two long frames that differ
// further on can print alike.
void expect_answer(const Bytes& answer, const Bytes& expected, const std::string& what) {
    if (answer != expected) throw Failure(what + ": answer " + show(answer) + ", expected " + show(expected));
}

// Runs the program through the shell and blocks this thread until it ends; no coroutine of the
// io_context moves meanwhile. The status is the raw one from std::system, so on Linux an exit code
// of 1 reads as 256.
void control(const Options& o, const std::string& action) {
    const std::string command = o.control + " " + action;
    if (int status = std::system(command.c_str()); status != 0)
        throw Failure("'" + command + "' failed with status " + std::to_string(status));
}

// A file that cannot be opened gives an empty string, not an error, so callers see it as text that
// is missing. Reading goes on to the end of the stream, which also suits /proc files, whose
// reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until `text` appears in the file past `from` (its size at an earlier moment); the
// line it is in.
asio::awaitable<std::string> wait_for_text(const std::string& path, std::size_t from, const std::string& text,
                                           const std::string& what) {
    for (const auto deadline = Clock::now() + kAnswerTime;;) {
        const std::string content = read_file(path);
        // The whole file is read again on each pass, but the search starts at `from`, so the same
        // words logged by an earlier check do not match.
        if (auto at = content.size() > from ? content.find(text, from) : std::string::npos; at != std::string::npos) {
            // With no newline before the match, rfind gives npos and adding 1 wraps to 0, the
            // start of the file. In "a\nholding x\n" the match is at 2, begin is 2 and end is 11,
            // so 9 characters are returned. A last line without its newline is returned as far as
            // it has been written.
            const auto begin = content.rfind('\n', at) + 1, end = content.find('\n', at);
            co_return content.substr(begin, end == std::string::npos ? end : end - begin);
        }
        // The deadline is looked at after the search, so even a late wake-up gets one more look at
        // the file before the check fails.
        if (Clock::now() > deadline) throw Failure(what + ": '" + text + "' not in " + path + " within 5 s");
        co_await pause(20ms);
    }
}

// ---- the checks; each returns a note for its result line ----

asio::awaitable<std::string> empty_bus(const Options&) {
    auto info = co_await get("/api/info");
    // The body is compared as parsed JSON: spacing does not matter, but an extra key or another
    // version fails. unplug_mid_exchange runs this check again to show that the bridge still
    // serves after the wallet is pulled.
    if (info.result() != beast::http::status::ok ||
        nlohmann::json::parse(info.body()) != nlohmann::json{{"version", "1.5.0"}})
        throw Failure("/api/info answered " + std::to_string(info.result_int()) + " " + info.body());
    if (const DeviceList devices = co_await listed(); !devices.empty()) throw Failure("the device list is not empty");
    co_return "";
}

// The presence detector refreshes every 200 ms while it polls, and a request wakes it when idle.
asio::awaitable<std::string> late_wallet(const Options& o) {
    // Needs the wallet unplugged and leaves it plugged in, as the steps after it expect. poll_list
    // pauses 100 ms between requests, so a note of "request 3" means that two pauses went by.
    control(o, "plug");
    const int requests = co_await poll_list(only_wallet, "the wallet", 1s);
    co_return "listed in the answer to request " + std::to_string(requests) + " after the node was made";
}

asio::awaitable<std::string> listed_as_hidraw(const Options&) {
    const DeviceList devices = co_await listed();
    // The comparison is with a list of exactly one pair, so a duplicate entry fails too, and the
    // path must be in its percent-encoded form.
    if (devices != DeviceList{{kWalletPath, "Korvel02"}}) throw Failure("listed: " + nlohmann::json(devices).dump());
    co_return "";
}

asio::awaitable<std::string> exchanges(const Options&) {
    Page page = co_await Page::open(kWalletPath);
    std::uint32_t cid = 0x01020304;
    // A 64-byte packet has a 7-byte header, which leaves 57 bytes of data in the first one. So 57
    // bytes just fill a packet and 58 push one byte into a continuation packet.
    static constexpr std::size_t sizes[] = {0, 57, 58, 7019};  // no packet's data, one, two, the most that fits
    for (std::size_t size : sizes) {
        // The page sends the message as one WebSocket frame, without cutting it into packets. A
        // PING is echoed, so the expected answer is the frame itself.
        const Bytes frame = single_frame(cid, kPing, random_bytes(size));
        expect_answer(co_await page.exchange(frame), frame, "PING of " + std::to_string(size) + " bytes");
        cid += 0x01010101;  // each frame's own channel id must come back
    }
    // After four steps of 0x01010101 the channel id is 0x05060708, which WINK and the later MSG
    // share.
    const Bytes wink = single_frame(cid, kWink, {});
    expect_answer(co_await page.exchange(wink), wink, "WINK");
    const Bytes nonce = random_bytes(8);
    const Bytes init = co_await page.exchange(single_frame(0xFFFFFFFF, kInit, nonce));
    // INIT goes to the broadcast channel and its answer has 17 bytes of data that begin with the
    // 8-byte nonce. The size is tested first, so std::equal cannot run past a short answer. The
    // bytes after the nonce are not compared.
    if (init.size() != 7 + 17 || !std::equal(nonce.begin(), nonce.end(), init.begin() + 7))
        throw Failure("INIT: answer " + show(init) + " does not carry the nonce");
    expect_answer(co_await page.exchange(single_frame(cid, kMsg, kVersionRequest)),
                  single_frame(cid, kMsg, kVersionAnswer), "MSG U2F_VERSION");
    co_await page.close();
    co_return "";
}

asio::awaitable<std::string> takeover(const Options&) {
    const Bytes frame = single_frame(0x0A0B0C0D, kPing, random_bytes(57));
    Page first = co_await Page::open(kWalletPath);
    expect_answer(co_await first.exchange(frame), frame, "first page");
    Page second = co_await Page::open(kWalletPath);
    // The close is awaited before the second page exchanges anything, so the check shows that the
    // takeover itself ends the first page, not later traffic. The first page needs no close() of
    // its own after this.
    co_await first.expect_closed("the first page after the takeover");
    expect_answer(co_await second.exchange(frame), frame, "second page");
    co_await second.close();
    co_return "";
}

asio::awaitable<std::string> unplug_mid_exchange(const Options& o) {
    Page page = co_await Page::open(kWalletPath);
    // 100 bytes need two packets on the wallet's side, 57 bytes and then 43. The same frame is
    // used before the unplug, during it and after the replug.
    const Bytes frame = single_frame(0x11223344, kPing, random_bytes(100));
    expect_answer(co_await page.exchange(frame), frame, "before the unplug");

    control(o, "slow");
    // Both file sizes are taken before the frame is sent. Taken afterwards, they could already
    // include the "holding" line or the failed read, and wait_for_text would then miss them.
    const std::size_t events = read_file(o.wallet_events).size();
    const std::size_t log = read_file(o.bridge_log).size();
    co_await page.send(frame);
    // Until this line appears the request may still be on its way. Pulling the wallet only now
    // makes sure that the exchange is under way and unanswered.
    co_await wait_for_text(o.wallet_events, events, "holding", "the wallet holding its answer");
    // The clock is read before the control program starts, so the reported time includes that
    // program's own run up to the unplug.
    const auto unplugged = Clock::now();
    control(o, "unplug");
    co_await page.expect_closed("the page on the pulled wallet");
    // Taken before the log is searched, so that the 20 ms steps of that search do not count
    // towards the time to close.
    const auto closed = Clock::now();
    const std::string failure = co_await wait_for_text(o.bridge_log, log, "hidapi failed: ", "the failed read");

    // The page may be closed before the next scan drops the pulled wallet from the list.
    co_await poll_list([](const DeviceList& devices) { return devices.empty(); }, "an empty list after the unplug");
    co_await empty_bus(o);
    control(o, "plug");
    co_await poll_list(only_wallet, "the wallet plugged in again");
    co_await listed_as_hidraw(o);
    Page again = co_await Page::open(kWalletPath);
    expect_answer(co_await again.exchange(frame), frame, "a new page after the replug");
    co_await again.close();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(closed - unplugged).count();
    // wait_for_text returned a line that holds this text, so find cannot come back with npos here.
    co_return "closed " + std::to_string(ms) + " ms after the unplug began; logged \"" +
        failure.substr(failure.find("hidapi failed: ")) + "\"";
}

asio::awaitable<std::string> udev_rule(const Options&) {
    const std::string log = "/tmp/udevadm-test.log";
    // The order of the redirections matters: standard output goes to the file first, then standard
    // error joins it, so the report holds both.
    const std::string command = "udevadm test /sys/class/hidraw/hidraw0 >" + log + " 2>&1";
    if (int status = std::system(command.c_str()); status != 0)
        throw Failure("udevadm test failed with status " + std::to_string(status) + "; its output is in " + log);
    const std::string report = read_file(log);
    if (report.find("Reading rules file: /etc/udev/rules.d/70-korvel02.rules") == std::string::npos)
        throw Failure("udevadm did not read the project's rule");
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("TAGS=")) {
            // The first TAGS= line decides. The colons on both sides make it match a whole tag:
            // "TAGS=:seat:uaccess:" passes, while a longer tag that merely begins with uaccess
            // does not.
            if (line.find(":uaccess:") == std::string::npos) throw Failure("udevadm reports " + line);
            co_return "";
        }
    }
    throw Failure("udevadm reports no tags for the node: the rule did not match");
}

// ---- presence: udev's events, or polling without them ----

const std::string kScan = "korvel_bridge::usb] scan: ";
constexpr int kPlugs = 20;
// In milliseconds, and held against the slowest plug or unplug of a run, not against the median.
constexpr double kMostPlugMs = 100;

asio::awaitable<std::string> presence_mode(const Options& o) {
    // Any value of PRESENCE other than "udev" expects the polling record. The log is read once
    // without waiting, so the bridge must have written the record by the time it accepts
    // connections, which run_all waits for.
    const std::string record = o.presence == "udev" ? "presence: device events from udev"
                                                    : "presence: polling; no device events: udev is not running";
    if (read_file(o.bridge_log).find(record) == std::string::npos)
        throw Failure("no '" + record + "' record at start-up");
    co_return "";
}

// What the bridge has used so far: scans of the bus, CPU ticks, context switches of all threads.
struct Usage {
    // These are totals since the bridge started; the checks use the difference between two
    // samples.
    std::size_t scans = 0;
    long ticks = 0, switches = 0;
};

Usage usage(const Options& o) {
    Usage u;
    const std::string log = read_file(o.bridge_log);
    // Scans are counted by their log records, so a change to the bridge's wording of that record
    // has to be made in kScan as well, or the count stays at 0.
    for (auto at = log.find(kScan); at != std::string::npos; at = log.find(kScan, at + 1)) ++u.scans;
    const std::string stat = read_file("/proc/" + o.bridge_pid + "/stat");
    // The process name stands in parentheses and may hold spaces or parentheses itself, so fields
    // are counted from the last ')'. Two characters on begins field 3, the state. If the process
    // is gone the text is empty, npos + 2 wraps to 1 and substr throws, which fails the step
    // instead of reporting zeros.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    // Skips fields 3 to 13, eleven of them, so that the next two reads get utime and stime, fields
    // 14 and 15.
    for (int field = 3; field < 14; ++field) fields >> skipped;  // state to cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    u.ticks = utime + stime;
    const std::string tasks = "/proc/" + o.bridge_pid + "/task";
    // The kernel keeps these switch counts per thread, so they are added up over the live threads.
    // A thread that ends during the walk reads as an empty file and adds nothing.
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::istringstream status(read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                u.switches += std::stol(line.substr(line.find(':') + 1));
    }
    return u;
}

// Until no scan has come for half a second (false if that takes more than 10 s): the pages
// of the checks before have left notifications behind, which the bridge takes one per 200 ms.
asio::awaitable<bool> quiet(const Options& o) {
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        const std::size_t scans = usage(o).scans;
        // The window is longer than the 200 ms between two notifications, so a leftover one shows
        // up as a new scan within it.
        co_await pause(500ms);
        if (usage(o).scans == scans) co_return true;
    }
    co_return false;
}

const std::string kStillScanning = "the bridge still scans 10 s after the last page";

// With udev's events the bridge has nothing to do while nothing happens. Measured even where
// it polls, for the figure.
asio::awaitable<std::string> idle(const Options& o) {
    // A bridge that never settles is not reported at once: the 30 s are measured first, so that
    // the failure text can carry the figures.
    const bool settled = co_await quiet(o);
    const Usage before = usage(o);
    co_await pause(30s);
    const Usage after = usage(o);
    const std::string note = std::to_string(after.scans - before.scans) + " scans, " +
                             std::to_string(after.ticks - before.ticks) + " CPU ticks, " +
                             std::to_string(after.switches - before.switches) + " context switches in 30 s";
    if (!settled) throw Failure(kStillScanning + "; then " + note);
    // Under udev a single scan fails the check, and so does a third CPU tick; 0 scans with 2 ticks
    // pass. Context switches are reported but not judged.
    if (o.presence == "udev" && (after.scans != before.scans || after.ticks - before.ticks > 2)) throw Failure(note);
    co_return note;
}

// Takes a copy because it sorts, and needs at least one value. With 20 values the median is
// ms[10], the upper of the two middle ones.
std::string latency_summary(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    char text[64];
    std::snprintf(text, sizeof text, "median %.1f ms, max %.1f ms", ms[ms.size() / 2], ms.back());
    return text;
}

// The wallet's serial number as the kernel reports it (its HID_UNIQ), which hidapi passes on.
std::string kernel_serial() {
    std::istringstream uevent(
        read_file("/sys/class/hidraw/" + kHidraw.substr(kHidraw.rfind('/') + 1) + "/device/uevent"));
    for (std::string line; std::getline(uevent, line);)
        if (line.starts_with("HID_UNIQ=")) return line.substr(9);
    throw Failure("the kernel reports no HID_UNIQ for " + kHidraw);
}

// From the node's creation (its removal) to the bridge's record of the wallet found (gone),
// and to the event that an open event stream gets, for each of 20 plugs, with no page asking
// meanwhile. Each plug's event names the wallet by the serial number the kernel reports.
asio::awaitable<std::string> plug_latency(const Options& o) {
    Stamps stamps(o.bridge_log);
    EventStream events;
    const std::string node = kHidraw.substr(kHidraw.rfind('/') + 1);
    std::vector<double> plugged, unplugged, plug_pushed, unplug_pushed;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto none = [](const DeviceList& devices) { return devices.empty(); };
    std::string serial;
    for (int i = 0; i < kPlugs; ++i) {
        auto mark = stamps.mark();
        auto event = events.mark();
        control(o, "unplug");
        const auto removed = stamps.wait(mark, "removed " + node, kAnswerTime);
        unplugged.push_back(ms(stamps.wait(mark, "Korvel02 at " + kHidraw + " is gone", kAnswerTime) - removed));
        unplug_pushed.push_back(ms(events.wait(event, none, "the unplug's event").at - removed));
        mark = stamps.mark();
        event = events.mark();
        control(o, "plug");
        const auto made = stamps.wait(mark, "made " + node, kAnswerTime);
        plugged.push_back(ms(stamps.wait(mark, "Found Korvel02 at " + kHidraw + "!", kAnswerTime) - made));
        const auto arrival = events.wait(event, only_wallet, "the plug's event");
        plug_pushed.push_back(ms(arrival.at - made));
        serial = kernel_serial();
        const auto& wallet = arrival.data.at("devices").at(0);
        if (serial.empty() || wallet.at("serial_number") != serial || arrival.data.at("presence") != "udev")
            throw Failure("plug " + std::to_string(i + 1) + ": the kernel reports serial number '" + serial +
                          "', the event says " + arrival.data.dump());
    }
    if (const DeviceList devices = co_await listed(); !only_wallet(devices))
        throw Failure("the wallet is not listed after the last plug");
    const std::string note = "plug to listed " + latency_summary(plugged) + ", to the event " +
                             latency_summary(plug_pushed) + "; unplug to gone " + latency_summary(unplugged) +
                             ", to the event " + latency_summary(unplug_pushed) + " (" + std::to_string(kPlugs) +
                             " plugs, each event with serial number " + serial + ")";
    for (const auto* figures : {&plugged, &unplugged, &plug_pushed, &unplug_pushed})
        if (*std::max_element(figures->begin(), figures->end()) > kMostPlugMs) throw Failure(note);
    co_return note;
}

// Scans since `before`, once the bridge has had a second to make any that is coming.
asio::awaitable<std::size_t> scans_after(const Options& o, const Usage& before) {
    co_await pause(1s);
    co_return usage(o).scans - before.scans;
}

// A page's requests start no scan; asking for a wallet whose path is not listed does, once.
asio::awaitable<std::string> requests_scan_nothing(const Options& o) {
    if (!co_await quiet(o)) throw Failure(kStillScanning);
    const Usage before = usage(o);
    for (int i = 0; i < 5; ++i) co_await listed();
    if (const auto scans = co_await scans_after(o, before); scans != 0)
        throw Failure(std::to_string(scans) + " scans after five requests for the list");
    const Usage asked = usage(o);
    try {
        Page page = co_await Page::open(percent_encoded("/dev/hidraw9"));
        throw Failure("a wallet that is not listed was opened");
    } catch (const boost::system::system_error&) {  // refused: 423
    }
    if (const auto scans = co_await scans_after(o, asked); scans != 1)
        throw Failure(std::to_string(scans) + " scans after a request for a wallet that is not listed");
    co_return "";
}

// A page that exchanges without pause: with udev's events its messages start no scan.
asio::awaitable<std::string> steady_exchange(const Options& o) {
    if (!co_await quiet(o)) throw Failure(kStillScanning);
    Page page = co_await Page::open(kWalletPath);
    const Bytes frame = single_frame(0x01020304, kPing, random_bytes(57));
    const Usage before = usage(o);
    int exchanges = 0;
    for (const auto end = Clock::now() + 30s; Clock::now() < end; ++exchanges)
        expect_answer(co_await page.exchange(frame), frame, "exchange " + std::to_string(exchanges + 1));
    const std::size_t scans = usage(o).scans - before.scans;
    co_await page.close();
    const std::string note =
        std::to_string(scans) + " scans during " + std::to_string(exchanges) + " exchanges in 30 s";
    if (scans != 0) throw Failure(note);
    co_return note;
}

asio::awaitable<std::string> hidapi_alone(const Options& o) {
    // A uhid wallet has no USB interface behind it, for which hidapi reports -1; the gadget's is
    // interface 0. The call blocks this thread throughout and leaves the wallet pulled.
    co_return hidapi_on_unplug(kHidraw, o.kind == "uhid" ? -1 : 0, [&] { control(o, "unplug"); });
}

// ---- figures ----

asio::awaitable<std::string> bridge_round_trips(std::size_t payload, int count) {
    Page page = co_await Page::open(kWalletPath);
    const Bytes frame = single_frame(0x01020304, kPing, random_bytes(payload));
    std::vector<double> micros;
    // One page serves all the rounds, so connecting is not timed. The warm-up rounds are checked
    // like the others but leave no figure.
    for (int round = 0; round < warm_up_rounds(count) + count; ++round) {
        const auto start = Clock::now();
        expect_answer(co_await page.exchange(frame), frame, "round trip");
        if (round >= warm_up_rounds(count))
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_await page.close();
    co_return timing_summary(std::move(micros));
}

// `run` returns a note, possibly empty, when the check holds and throws when it does not. `figure`
// changes just the word that a success is printed with.
struct Step {
    std::string what;
    std::function<asio::awaitable<std::string>(const Options&)> run;
    bool figure = false;
};

std::vector<Step> steps(const Options& o) {
    if (o.presence == "polling") {
        return {
            {"with udev stopped the bridge polls, as its start-up record says", presence_mode},
            {"on an empty bus the bridge answers its info and an empty device list", empty_bus},
            {"a wallet plugged after the bridge started is listed within 1 s while a page asks", late_wallet},
            {"the wallet is listed as " + kWalletPath + ", product Korvel02", listed_as_hidraw},
        };
    }
    std::vector<Step> out{
        {"with udev running the bridge follows its events, as its start-up record says", presence_mode},
        {"on an empty bus the bridge answers its info and an empty device list", empty_bus},
        {"a wallet plugged after the bridge started is listed within 1 s while a page asks", late_wallet},
        {"the wallet is listed as " + kWalletPath + ", product Korvel02", listed_as_hidraw},
        {"a page exchanges 0-, 57-, 58- and 7019-byte PINGs, WINK, INIT and MSG", exchanges},
        {"a second page takes the wallet over: the first page is closed, the second exchanges", takeover},
        {"unplugged mid-exchange: the page is closed, the failed read logged, the bridge serves on, "
         "the wallet is listed again after a replug and a new page exchanges",
         unplug_mid_exchange},
    };
    out.push_back({"with the wallet attached and no page, 30 s pass with no scan and at most 2 CPU ticks", idle});
    out.push_back(
        {"a page's requests start no scan; asking for a wallet that is not listed starts one", requests_scan_nothing});
    if (o.kind == "uhid") out.push_back({"a page exchanging without pause for 30 s causes no scan", steady_exchange});
    out.push_back(
        {"each of 20 plugs is listed and pushed to an open event stream with the serial number the kernel reports, "
         "each unplug gone and pushed, within 100 ms of the node's creation (removal)",
         plug_latency});
    if (o.kind == "gadget") out.push_back({"the udev rule tags the wallet's hidraw node with uaccess", udev_rule});
    for (std::size_t payload : {57, 7019}) {
        const int count = payload < 64 ? 200 : 20;
        out.push_back({"bridge, " + std::to_string(payload) + "-byte payload",
                       [=](const Options&) { return bridge_round_trips(payload, count); }, true});
        out.push_back({"hidapi alone, " + std::to_string(payload) + "-byte payload",
                       [=](const Options&) -> asio::awaitable<std::string> {
                           co_return hidapi_round_trips(kHidraw, payload, count);
                       },
                       true});
    }
    out.push_back(
        {"hidapi alone: the wallet as enumerated, then a blocked read, a timed read, a write, "
         "enumeration and opening once it is pulled, with the hidraw backend's texts",
         hidapi_alone});
    return out;
}

// Options is taken by value because main passes a temporary and the coroutine first runs later,
// inside context.run(). The steps get references to this copy.
asio::awaitable<int> run_all(Options o) {
    const char* kind = o.kind.c_str();
    try {
        co_await wait_listening(10s);  // the bridge was started just before
    } catch (const Failure& e) {
        std::printf("not ok %s: %s\n", kind, e.what());
        co_return 1;
    }
    int failed = 0;
    for (const Step& step : steps(o)) {
        // A failure is printed and counted, and the next step still runs. As the steps build on
        // each other's wallet state, one failure can bring on others after it.
        try {
            const std::string note = co_await step.run(o);
            if (step.figure) {
                std::printf("figure %s: %s: %s\n", kind, step.what.c_str(), note.c_str());
            } else {
                // The string built in parentheses lives until printf returns, so its c_str() is
                // valid for the call.
                std::printf("ok %s: %s%s\n", kind, step.what.c_str(), note.empty() ? "" : (" (" + note + ")").c_str());
            }
        } catch (const std::exception& e) {
            ++failed;
            std::printf("not ok %s: %s: %s\n", kind, step.what.c_str(), e.what());
        }
        // Standard output is fully buffered when it is a pipe or file; flushing here keeps
        // finished results visible if a later step hangs or the process dies.
        std::fflush(stdout);
    }
    co_return failed;
}

}  // namespace
}  // namespace kernel_tier

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s KIND CONTROL BRIDGE_LOG WALLET_EVENTS BRIDGE_PID PRESENCE\n", argv[0]);
        return 2;
    }
    if (hid_init() != 0) {
        std::fprintf(stderr, "hid_init failed\n");
        return 1;
    }
    boost::asio::io_context context;
    // Starts as a failure, so the exit status is 0 only if run_all really finished and counted
    // none.
    int failed = 1;
    boost::asio::co_spawn(context, kernel_tier::run_all({argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]}),
                          [&](std::exception_ptr e, int n) {
                              // Rethrowing inside the handler sends the exception out of
                              // context.run() and ends the program, rather than losing it.
                              if (e) std::rethrow_exception(e);
                              failed = n;
                          });
    context.run();
    return failed == 0 ? 0 : 1;
}
