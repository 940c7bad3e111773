// wnet-get's progress bar on stderr: drawn only once a transfer has run for a second, redrawn at
// most ten times a second, and ended with a newline when it was ever drawn. Whether it is wanted at
// all (not with -s, not when stderr is no terminal) is the caller's choice at construction.
//
// Times are passed in, so the bar's decisions depend on no clock of its own.
//
// Thread affinity: one thread (the host loop's) drives an instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wnet_get {

// One line of the bar, without a line end: the filled part, the percentage and the amounts
// ("#####      42.0%  1.2 MiB / 2.9 MiB"), or only the amount done when the total is unknown (0).
std::string RenderProgressLine(uint64_t done, uint64_t total, size_t width);

// "512 B", "4.0 KiB", "1.2 MiB", "3.4 GiB".
std::string FormatBytes(uint64_t bytes);

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(bool enabled, size_t width, Clock::time_point start);

  // What to write to stderr for this update ("\r" and the line), or empty for nothing.
  std::string Update(Clock::time_point now, uint64_t done, uint64_t total);
  // What to write when the transfer ended: the last line and a newline when the bar was drawn.
  std::string Finish(uint64_t done, uint64_t total);

  bool drawn() const { return drawn_; }

 private:
  bool enabled_;
  size_t width_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

}  // namespace wnet_get
