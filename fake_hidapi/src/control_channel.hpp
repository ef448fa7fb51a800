#pragma once
// Commands to the fake from outside the process, one JSON object a line, each answered by one
// JSON line: the end-to-end test's hold on a process that has this library preloaded (the
// test listens on a Unix socket, the library connects to it), and the virtual bridge's
// control socket (the library listens, scripts/virtual-wallet.sh's commands connect).
#include "bus.hpp"

namespace fake_hidapi {

// Connects to `socket_path`, says hello and carries out commands on a background thread.
// With `hold`, the calling thread first carries them out itself until the test sends
// "resume", so the test can plug devices before the process first looks at the bus.
// A socket that cannot be reached ends the process: the test set it up wrong.
void start_control_channel(Bus& bus, const char* socket_path, bool hold);

// The virtual bridge's: listens on a Unix socket at `socket_path`, whose directory must be the
// user's own and closed to others, and carries out each client's commands in turn on a
// background thread, taking the place of a socket that an ended process left. A socket that
// cannot be made ends the process.
void listen_for_commands(Bus& bus, const char* socket_path);

}  // namespace fake_hidapi
