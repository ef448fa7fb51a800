#include "reader_thread.hpp"

#include <optional>
#include <string>
#include <utility>

#include "log.hpp"

namespace hid_transport {
namespace {

// hidapi's error texts are wide strings; the log takes UTF-8.
std::string utf8(const wchar_t* text) {
    if (text == nullptr) return "unknown error";
    std::string out;
    for (; *text != 0; ++text) {
        auto c = static_cast<char32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One blocking hidapi read into `report`, holding the HID lock throughout; the count
// hidapi returned, negative on failure (logged with hidapi's text).
int read_report(HidHandle& hid, Report& report) {
    std::lock_guard lock(hid.lock);
    int count = hid_read(hid.device, report.data(), report.size());
    if (count < 0) log().error("hidapi failed: {}", utf8(hid_error(hid.device)));
    return count;
}

}  // namespace

void run_reader(Receiver<detail::ReadOperationPtr> request_end, Sender<ReaderReply> reply_end,
                std::shared_ptr<HidHandle> hid) {
    // Locals end in reverse order: the replies end before the requests do, so a read whose
    // request finds this thread gone also finds the replies ended.
    Receiver<detail::ReadOperationPtr> requests = std::move(request_end);
    std::optional<Sender<ReaderReply>> replies(std::move(reply_end));
    for (;;) {
        log().debug("waiting for request");
        std::optional<detail::ReadOperationPtr> request = requests.receive();
        if (!request) {
            log().info("No more wakers, shutting down");
            return;
        }
        log().debug("Got notified");
        Report report{};
        int count = read_report(*hid, report);
        if (count < 0) {
            replies.reset();
            detail::wake(std::move(*request));
            return;
        }
        if (count > 0) log().debug("Read data");
        if (replies->send(count > 0 ? ReaderReply(report) : std::nullopt)) {
            // The Device is gone; so is whoever waited for this report.
            log().error("Sending internally: {}", "sending on a closed channel");
            return;
        }
        detail::wake(std::move(*request));
    }
}

}  // namespace hid_transport
