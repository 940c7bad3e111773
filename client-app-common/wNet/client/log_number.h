// A number in a log line, written as a stream in its default form writes it (six significant
// digits, as "%g" does), without the stream's locale machinery: the client logs eight of them for
// every finished request.
//
// Thread affinity: none (a value type).
#pragma once

#include <charconv>
#include <ostream>

namespace wNet {

struct LogNumber {
  double value;
};

inline std::ostream& operator<<(std::ostream& out, LogNumber number) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, number.value, std::chars_format::general, 6);
  return out.write(text, written.ptr - text);
}

}  // namespace wNet
