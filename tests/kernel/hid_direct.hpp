#pragma once
// Debian's hidapi on the wallet with nothing in between: the floor under the bridge's round
// trips, and what the library itself reports about the wallet and when it is pulled.
#include <cstddef>
#include <functional>
#include <string>

namespace kernel_tier {

// Times `count` PING exchanges of `payload` bytes through hid_write and hid_read_timeout;
// one "median ..., p99 ..." text.
std::string hidapi_round_trips(const std::string& path, std::size_t payload, int count);

// What hidapi says of the wallet at `path` (vendor, product, interface, product string,
// usage page), then of a blocked hid_read, a timed one, a hid_write, hid_enumerate and
// hid_open_path once `unplug` has pulled it. Throws Failure where that differs from `interface_number`
// and the texts of hidapi's hidraw backend; returns the measured time the read took to fail.
std::string hidapi_on_unplug(const std::string& path, int interface_number, const std::function<void()>& unplug);

}  // namespace kernel_tier
