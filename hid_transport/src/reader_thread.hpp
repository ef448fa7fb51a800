#pragma once
// The loop of a device's reader thread: one hidapi read per request, its report handed
// back on the reply channel, the request's read woken.
#include <memory>

#include "channel.hpp"
#include "hid_handle.hpp"
#include "hid_transport/detail/read_operation.hpp"
#include "report.hpp"

namespace hid_transport {

// Runs until the request channel ends, a hidapi read fails or the reply channel's
// receiver is gone.
void run_reader(Receiver<detail::ReadOperationPtr> requests, Sender<ReaderReply> replies,
                std::shared_ptr<HidHandle> hid);

}  // namespace hid_transport
