// Number texts shared by log lines, FFmpeg arguments, playlists and debug renderings.
#pragma once

#include <string>

namespace zelvane {

// Shortest plain decimal that reads back to the same double, never with an exponent:
// 5.0 -> "5", 12.5 -> "12.5", 0.1 -> "0.1", 1e21 -> "1000000000000000000000".
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_number(double v);

// The same digits, but a whole number keeps a ".0" (46.0 -> "46.0"); used where a value
// is printed in its debug form, e.g. `Crop { left_percent: 46.0, ... }`.
std::string format_number_debug(double v);

}  // namespace zelvane
