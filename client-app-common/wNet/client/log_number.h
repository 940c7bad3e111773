// A number in a log line, written as a stream in its default form writes it (six significant
// digits, as "%g" does), without the stream's locale machinery: the client logs eight of them for
// every finished request.
//
// Thread affinity: none (a value type).
#pragma once

#include <charconv>
#include <cmath>
#include <ostream>

namespace wNet {

struct LogNumber {
  double value;
};

// Whole non-negative numbers below a million: "%g" writes them as plain integers (sizes, speeds and lengths
// mostly are), which the integer form writes in a fraction of the time.
inline constexpr double kLogNumberPlainLimit = 1e6;

inline std::ostream& operator<<(std::ostream& out, LogNumber number) {
  char text[32];
  const double value = number.value;
  if (!std::signbit(value) && value < kLogNumberPlainLimit && value == static_cast<double>(static_cast<long>(value))) {
    const auto plain = std::to_chars(text, text + sizeof text, static_cast<long>(value));
    return out.write(text, plain.ptr - text);
  }
  const auto written = std::to_chars(text, text + sizeof text, number.value, std::chars_format::general, 6);
  return out.write(text, written.ptr - text);
}

}  // namespace wNet
