#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "hid_transport/device.hpp"

namespace hid_transport {

using Report = std::array<std::uint8_t, report_size>;

// What the reader thread answers a request with: the report read, or none when hidapi
// returned no bytes.
using ReaderReply = std::optional<Report>;

}  // namespace hid_transport
