#pragma once
// Every failure the codec reports; the texts are logged by the device loop, so they stay fixed.
#include "u2f_hid/error.hpp"

namespace u2f_hid::errors {

inline constexpr Error short_header{ErrorKind::invalid_input, "Buffer to short to contain header (7 bytes)"};
inline constexpr Error wont_fit{ErrorKind::invalid_input, "Message won't fit in buffer"};
inline constexpr Error too_many_frames{ErrorKind::invalid_input, "More frames than allowed"};
inline constexpr Error wrong_cid{ErrorKind::invalid_data, "Wrong CID"};
inline constexpr Error wrong_cmd{ErrorKind::invalid_data, "Wrong CMD"};
inline constexpr Error wrong_sequence{ErrorKind::invalid_data, "Continuation packet out of sequence"};
inline constexpr Error invalid_length{ErrorKind::invalid_data, "Invalid length"};

}  // namespace u2f_hid::errors
