#pragma once
// The end-to-end test's hold on a process that has this library preloaded: the test
// listens on a Unix socket, the library connects to it and carries out the test's
// commands, one JSON object a line, each answered by one JSON line.
#include "bus.hpp"

namespace fake_hidapi {

// Connects to `socket_path`, says hello and carries out commands on a background thread.
// With `hold`, the calling thread first carries them out itself until the test sends
// "resume", so the test can plug devices before the process first looks at the bus.
// A socket that cannot be reached ends the process: the test set it up wrong.
void start_control_channel(Bus& bus, const char* socket_path, bool hold);

}  // namespace fake_hidapi
