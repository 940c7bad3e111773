// The peak resident size a benchmark reports beside its timings.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// The process's peak resident size so far, in KiB (-1 when /proc cannot tell).
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace bench
