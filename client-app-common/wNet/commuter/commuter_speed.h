// Transfer speed of the commuter engine: samples a transfer handle takes while data flows, the
// statistics they feed (the handle's own and its session's), the stall limit those statistics
// give, and the dynamic upload speed control that caps a slow upload at a rate its link sustains.
//
// Who uses what:
//   - A transfer handle samples with `commuter_curlhandle::sample(position)` (a download with its
//     fragment's next offset, an upload with its part's bytes sent); each sample is recorded in the
//     handle's statistics and in its session's. Sampling starts afresh each time the handle joins
//     the multi handle (the first sample after that is answered but not recorded).
//   - An upload session with the dynamic control on calls `commuter_curlsession::dynamic_step`
//     (handle, bytes per second) after each upload sample: the control may set a cap of 64, 128 or
//     512 KiB/s on both handles of the session, and lifts it once the link keeps up with it.
//     Handles attached while a cap is set take it (`commuter_curlsession::attach`).
//   - `adaptive_stalled` replaces the fixed 27 s stall limit for uploads with the control on.
//
// Time: samples carry seconds of the platform's wall clock (`commuter_now_seconds`); sampling
// intervals are measured on the platform's monotonic clock. The pure operations below take the
// time as an argument, so tests drive them without any clock.
//
// Threads: the curl thread only (statistics and controls belong to one handle or session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace commuter {

// One sample: when (seconds of the wall clock) and how fast (bytes per second).
struct commuter_speed_sample {
  int64_t time = 0;
  float value = 0;
};

// The samples of the last minute, oldest first.
class commuter_speed_stats {
 public:
  static constexpr int64_t kWindowSeconds = 60;
  // Stall limits in seconds, by speed class (-1 for too few samples, then classes 0 to 4).
  static constexpr int kLimitFewSamples = 60;
  static constexpr int kLimitByClass[5] = {15, 27, 54, 81, 135};
  static constexpr int kLimitFloor = 15;
  static constexpr int kLimitCeiling = 300;
  // Above this coefficient of variation a limit is one and a half times as long.
  static constexpr double kUnsteadyVariation = 0.5;
  // The fixed stall limit of a session, and the floor of the adaptive one.
  static constexpr int kFixedStallSeconds = 27;
  // Fewer samples than this have no speed class.
  static constexpr size_t kClassMinSamples = 3;

  // Appends {now, kbps × 1024}, then drops samples more than a minute older than `now`.
  void record(uint64_t kbps, int64_t now);
  // The mean in KiB/s (0 without samples).
  double mean() const;
  // Population standard deviation over the mean, for at least two samples and a mean of at least
  // one byte per second; else 0.
  double variation() const;
  // -1 for fewer than three samples; by the mean: above 500 KiB/s 0, above 100 1, above 20 2,
  // above 5 3, else 4.
  int speed_class() const;
  // Seconds without progress after which a transfer of this speed counts as stalled: by class,
  // 1.5 times that (truncated) when the speed varies much, between 15 and 300.
  int stall_limit() const;
  // Some sample kept (the last minute before the newest) moved data.
  bool recently_moving() const;
  // Whether a transfer last active at `last_activity` is stalled at `now` (seconds).
  bool adaptive_stalled(int64_t last_activity, int64_t now) const;

  size_t size() const { return samples_.size(); }
  const std::deque<commuter_speed_sample>& samples() const { return samples_; }

 private:
  std::deque<commuter_speed_sample> samples_;
};

// The stall limit of statistics that may be missing (60 s without).
int commuter_stall_limit(const commuter_speed_stats* stats);

// The sampling state of one transfer handle.
class commuter_speed_sampler {
 public:
  // Samples are at least this far apart.
  static constexpr int64_t kMinIntervalMs = 300;

  // The handle joined the multi handle: position 0, and the next sample is a first one.
  void restart();
  // One call with the transfer's position at monotonic time `now_ms`: the speed in KiB/s since the
  // last remembered position, or 0 when no sample is taken (the first call after a restart, which
  // only remembers, or a call within 300 ms of the last sample). `record` tells whether the sample
  // counts in the statistics (the first one after a restart does not).
  uint64_t sample(uint64_t position, int64_t now_ms, bool* record);

 private:
  int64_t last_tick_ms_ = 0;
  uint64_t last_position_ = 0;
  bool first_sample_ = true;
};

// The dynamic upload speed control of one session.
class commuter_upload_speed_control {
 public:
  // The caps, in bytes per second.
  static constexpr int kCap64 = 65536;
  static constexpr int kCap128 = 131072;
  static constexpr int kCap512 = 524288;
  // Share of slow samples above which a cap is set.
  static constexpr double kSlowShare = 0.8;
  // Samples in every bucket before any decision.
  static constexpr uint32_t kDecisionFloor = 2;
  // Samples in a row at 31/32 of a cap or more that lift it.
  static constexpr uint32_t kReleaseRun = 3;

  // What a step did.
  enum class change {
    kNone,    // the cap stays as it was
    kCapped,  // a new cap is set (cap())
    kLifted,  // the cap was removed: the session's own speed applies again
  };

  // One upload sample of `bps` bytes per second.
  change step(uint64_t bps);
  // The cap set (bytes per second), 0 when none.
  int cap() const;
  // Whether the session runs the control (set by the upload session from its feature toggle and
  // its record's permission).
  bool enabled = false;

 private:
  void reset_counters();

  // At most one of the three is set.
  uint8_t cap64_ = 0;
  uint8_t cap128_ = 0;
  uint8_t cap512_ = 0;
  // Samples at most 64, 128, 512 KiB/s and above; release counters of the three caps.
  uint32_t up_to_64_ = 0;
  uint32_t up_to_128_ = 0;
  uint32_t up_to_512_ = 0;
  uint32_t above_512_ = 0;
  uint32_t release64_ = 0;
  uint32_t release128_ = 0;
  uint32_t release512_ = 0;
};

}  // namespace commuter
