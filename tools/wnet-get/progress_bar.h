// wnet-get's progress bar on stderr: drawn only once a transfer has run for a second, redrawn at
// most ten times a second with the share done, the amounts, the current speed and the time left,
// and ended by the last state of the bar and one summary line (size, time, average speed) when it
// was ever drawn. A request's progress comes in phases whose amounts start again from 0 (an
// upload, then its answer; a redirect's body, then the next hop's): the summary's size is what
// all of them moved. Whether it is wanted at all (not with -s, never when stderr is a pipe or a file)
// is the caller's choice at construction.
//
// Times are passed in, so the bar's decisions depend on no clock of its own.
//
// Thread affinity: one thread (the host loop's) drives an instance; TransferAmounts may be written
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace wnet_get {

// One line of the bar, without a line end, at most width - 1 columns: the filled part, then the
// share, the amounts, the speed and the time left ("####   42.0%  1.2 MiB / 2.9 MiB  3.1 MiB/s  0:01
// left"); with an unknown total (0) only the amount done and the speed. A speed of 0 or less is
// shown as unknown ("--").
std::string RenderProgressLine(uint64_t done, uint64_t total, double bytes_per_second, size_t width);

// The line that ends a drawn bar: "2.9 MiB in 0:03, 1.0 MiB/s on average".
std::string RenderSummaryLine(uint64_t bytes, double seconds);

// "512 B", "4.0 KiB", "1.2 MiB", "3.4 GiB".
std::string FormatBytes(uint64_t bytes);
// "0:07", "12:34", "1:02:03"; "--:--" for a negative or unknown time, "99:59:59" past it.
std::string FormatDuration(double seconds);

// The amounts a transfer has reached, as its progress calls report them (on the library's worker
// threads or on the host's main thread); the host loop reads them to draw the bar.
class TransferAmounts {
 public:
  void Set(uint64_t done, uint64_t total) {
    total_.store(total, std::memory_order_relaxed);
    done_.store(done, std::memory_order_relaxed);
  }
  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
};

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(bool enabled, size_t width, Clock::time_point start);

  // What to write to stderr for this update ("\r" and the line), or empty for nothing.
  std::string Update(Clock::time_point now, uint64_t done, uint64_t total);
  // What to write when the transfer ended: when the bar was drawn, its last line, a newline and
  // the summary line with its newline; else nothing.
  std::string Finish(Clock::time_point now, uint64_t done, uint64_t total);

  bool drawn() const { return drawn_; }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t done;
  };
  // Bytes a second over the kept samples (the last few seconds), 0 when unknown.
  double Speed(Clock::time_point now, uint64_t done);

  bool enabled_;
  size_t width_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
  std::deque<Sample> samples_;
  uint64_t earlier_phases_ = 0;  // the bytes of the phases before the current one
};

}  // namespace wnet_get
