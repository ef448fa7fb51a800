#include "device_state.hpp"
#include "log.hpp"

namespace hid_transport::detail {
namespace {

// Reads the rest of `request`'s reports, waiting for each.
Result<std::size_t> read_rest(DeviceState& state, ReadRequest& request) {
    while (request.done < request.buffer.size()) {
        const int count = read_report(state, request.buffer.subspan(request.done, report_size), true);
        if (count < 0) return reader_gone_error();
        if (count == 0) {
            // A slice went by without a report: read again, unless the Device is going or the
            // read has been given up.
            if (state.requests.closed()) return Error{Error::Kind::invalid_data, "Failed internal send"};
            if (state.abandoned.load(std::memory_order_acquire) == request.id) return abandoned_error();
            continue;
        }
        log().debug("Read data");
        request.done += report_size;
    }
    return request.done;
}

}  // namespace

void run_reader(DeviceState& state) {
    for (;;) {
        log().debug("waiting for request");
        std::optional<ReadRequest> request = state.requests.pop();
        if (!request) {
            log().info("No more wakers, shutting down");
            return;
        }
        log().debug("Got notified");
        // A failed read has closed the queue, so the next look ends the thread.
        auto result = read_rest(state, *request);
        complete(std::move(*request), std::move(result));
    }
}

}  // namespace hid_transport::detail
