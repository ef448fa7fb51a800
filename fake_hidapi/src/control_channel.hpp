#pragma once
// The end-to-end test's hold on a process that has this library preloaded: the test
// listens on a Unix socket, the library connects to it and carries out the test's
// commands, one JSON object a line, each answered by one JSON line.
#include "bus.hpp"

namespace fake_hidapi {

// Connects to `socket_path` and says hello; then carries out commands on the calling
// thread until the test sends "resume" (so the test can plug devices before the process
// first looks at the bus), and on a background thread from then on. A socket that
// cannot be reached ends the process: the test set it up wrong.
void start_control_channel(Bus& bus, const char* socket_path);

}  // namespace fake_hidapi
