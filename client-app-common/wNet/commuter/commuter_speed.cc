/*
 * Turns transfer positions into speeds, speeds into stall limits, and upload speeds into a cap. A
 * handle's sampler computes a speed from two positions, and the recorded ones go to the handle's
 * statistics and its session's alike. Mean, spread and class are read from those statistics, and
 * the stall limits follow from them. Separately, the upload control counts samples by speed range,
 * and the session applies its cap, or its own speed after a lift, to the attached handles.
 */
#include "wNet/commuter/commuter_speed.h"

#include <algorithm>
#include <cmath>

#include "veklib/clock.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

namespace {

constexpr double kBytesPerKiB = 1024.0;
constexpr int64_t kMicrosPerMilli = 1000;
// Mean speeds (KiB/s) that bound the classes 0 to 3.
constexpr double kClassBounds[4] = {500, 100, 20, 5};
constexpr double kUnsteadyFactor = 1.5;
// A cap is released by samples at 31/32 of it or more.
constexpr int64_t kReleaseNumerator = 31;
constexpr int64_t kReleaseDenominator = 32;

}  // namespace

// ---- Statistics ----

void commuter_speed_stats::record(uint64_t kbps, int64_t now) {
  // Old samples are dropped only when a new one arrives, so after data stops the last ones stay,
  // however old. One exactly 60 s old is kept.
  samples_.push_back({now, static_cast<float>(static_cast<double>(kbps) * kBytesPerKiB)});
  while (!samples_.empty() && now - samples_.front().time > kWindowSeconds) samples_.pop_front();
}

double commuter_speed_stats::mean() const {
  if (samples_.empty()) return 0;
  double sum = 0;
  for (const commuter_speed_sample& s : samples_) sum += s.value;
  return sum / static_cast<double>(samples_.size()) / kBytesPerKiB;
}

double commuter_speed_stats::variation() const {
  if (samples_.size() < 2) return 0;
  const double mean_bps = mean() * kBytesPerKiB;
  // Keeps the division below away from zero: a transfer that moved nothing counts as steady. For
  // samples of 100 and 300 KiB/s the mean is 200 and the deviation 100, giving 0.5, which is just
  // not unsteady.
  if (mean_bps < 1) return 0;
  double squares = 0;
  for (const commuter_speed_sample& s : samples_) {
    const double d = s.value - mean_bps;
    squares += d * d;
  }
  return std::sqrt(squares / static_cast<double>(samples_.size())) / mean_bps;
}

int commuter_speed_stats::speed_class() const {
  if (samples_.size() < kClassMinSamples) return -1;
  const double kib = mean();
  for (int c = 0; c < 4; ++c) {
    // The bounds are exclusive: a mean of exactly 100 KiB/s falls in class 2, not 1.
    if (kib > kClassBounds[c]) return c;
  }
  return 4;
}

int commuter_speed_stats::stall_limit() const {
  const int speed = speed_class();
  int limit = speed < 0 ? kLimitFewSamples : kLimitByClass[speed];
  // Class 0 goes from 15 to 22 s (22.5 truncated), class 4 from 135 to 202 s.
  if (variation() > kUnsteadyVariation) limit = static_cast<int>(limit * kUnsteadyFactor);
  return std::clamp(limit, kLimitFloor, kLimitCeiling);
}

int commuter_stall_limit(const commuter_speed_stats* stats) {
  return stats == nullptr ? commuter_speed_stats::kLimitFewSamples : stats->stall_limit();
}

bool commuter_speed_stats::recently_moving() const {
  return std::any_of(samples_.begin(), samples_.end(), [](const commuter_speed_sample& s) { return s.value > 0; });
}

bool commuter_speed_stats::adaptive_stalled(int64_t last_activity, int64_t now) const {
  const int limit = std::max(stall_limit(), kFixedStallSeconds);
  const int64_t idle = now - last_activity;
  if (idle <= limit) return false;
  // Past the limit, three or more samples that all show zero settle it at once. Otherwise the
  // transfer gets half as long again: a steady class 0 has its limit raised from 15 to 27 s, and
  // is stalled from 41 s idle on.
  if (!recently_moving() && samples_.size() >= kClassMinSamples) return true;
  return idle > std::min<int64_t>(static_cast<int64_t>(limit * kUnsteadyFactor), kLimitCeiling);
}

// ---- Sampling ----

void commuter_speed_sampler::restart() {
  last_tick_ms_ = 0;
  last_position_ = 0;
  first_sample_ = true;
}

uint64_t commuter_speed_sampler::sample(uint64_t position, int64_t now_ms, bool* record) {
  *record = false;
  // Position 0 doubles as the mark for nothing remembered, so while a transfer stands at 0 each
  // call only moves the start time, and measuring begins at the first position above it.
  if (last_position_ == 0) {
    last_position_ = position;
    last_tick_ms_ = now_ms;
    return 0;
  }
  const int64_t elapsed = now_ms - last_tick_ms_;
  // The remembered position and time stay untouched, so the bytes of a call that came too early
  // count in the next sample. This also rules out a division by zero.
  if (elapsed <= kMinIntervalMs) return 0;
  // A position behind the remembered one (a rewound transfer) moved nothing forward.
  const uint64_t moved = position >= last_position_ ? position - last_position_ : 0;
  // 512000 bytes in 1000 ms give 500. Fractions are cut, so less than 1 KiB/s becomes 0 and looks
  // like no movement to the statistics.
  const uint64_t kbps =
      static_cast<uint64_t>(static_cast<double>(moved) * 1000.0 / kBytesPerKiB / static_cast<double>(elapsed));
  last_position_ = position;
  last_tick_ms_ = now_ms;
  if (first_sample_) {
    first_sample_ = false;
    return kbps;
  }
  *record = true;
  return kbps;
}

// ---- Dynamic upload speed control ----

int commuter_upload_speed_control::cap() const {
  if (cap64_ != 0) return kCap64;
  if (cap128_ != 0) return kCap128;
  if (cap512_ != 0) return kCap512;
  return 0;
}

void commuter_upload_speed_control::reset_counters() {
  up_to_64_ = up_to_128_ = up_to_512_ = above_512_ = 0;
  release64_ = release128_ = release512_ = 0;
}

commuter_upload_speed_control::change commuter_upload_speed_control::step(uint64_t bps) {
  change result = change::kNone;
  // Under the lowest cap there is nothing lower to choose, so counting stops. Under the other two
  // it goes on, and the cap can still change.
  if (cap64_ == 0 && bps != 0) {
    if (bps <= static_cast<uint64_t>(kCap64)) {
      ++up_to_64_;
    } else if (bps <= static_cast<uint64_t>(kCap128)) {
      ++up_to_128_;
    } else if (bps <= static_cast<uint64_t>(kCap512)) {
      ++up_to_512_;
    } else {
      ++above_512_;
    }
    const uint32_t slow = up_to_64_ + up_to_128_ + up_to_512_;
    // While just one slow sample is counted, the fast count is held at zero, so a long fast run
    // before it cannot outvote the slow phase.
    if (slow == 1) above_512_ = 0;
    const bool enough = up_to_64_ > kDecisionFloor || up_to_128_ > kDecisionFloor || up_to_512_ > kDecisionFloor ||
                        above_512_ > kDecisionFloor;
    // Some range holds at least three samples here, so the divisor is not zero. Four slow of five
    // is exactly 0.8 and not enough; five of six is.
    if (enough && static_cast<double>(slow) / static_cast<double>(slow + above_512_) > kSlowShare) {
      // A range must lead both others to win; a tie for the lead falls to the 512 cap.
      int wanted = kCap512;
      if (up_to_64_ > up_to_128_ && up_to_64_ > up_to_512_) {
        wanted = kCap64;
      } else if (up_to_128_ > up_to_64_ && up_to_128_ > up_to_512_) {
        wanted = kCap128;
      }
      reset_counters();
      if (wanted != cap()) {
        cap64_ = wanted == kCap64 ? 1 : 0;
        cap128_ = wanted == kCap128 ? 1 : 0;
        cap512_ = wanted == kCap512 ? 1 : 0;
        result = change::kCapped;
      }
    }
  }
  const int set = cap();
  if (set == 0) return result;
  uint32_t& release = set == kCap64 ? release64_ : set == kCap128 ? release128_ : release512_;
  // Multiplying both sides keeps the comparison in whole numbers: for the 64 cap it holds from
  // 63488 bytes per second. One slower sample, or a zero, breaks the run.
  if (static_cast<int64_t>(bps) * kReleaseDenominator >= static_cast<int64_t>(set) * kReleaseNumerator) {
    ++release;
  } else {
    release = 0;
  }
  if (release >= kReleaseRun) {
    cap64_ = cap128_ = cap512_ = 0;
    reset_counters();
    result = change::kLifted;
  }
  return result;
}

// ---- Handle and session ----

uint64_t commuter_curlhandle::sample(uint64_t position) {
  bool record = false;
  // Intervals use the monotonic clock in milliseconds, while the recorded time is wall clock
  // seconds, the scale that last activity is compared on.
  const uint64_t kbps = sampler_.sample(position, Vek::clock::MonotonicMicros() / kMicrosPerMilli, &record);
  if (record) {
    const int64_t now = commuter_now_seconds();
    speed_stats_.record(kbps, now);
    // A detached handle is bound to no session, so only its own statistics take the sample then.
    if (session_ != nullptr) session_->speed_stats().record(kbps, now);
  }
  return kbps;
}

bool commuter_curlsession::dynamic_step(commuter_curlhandle* /*handle*/, uint64_t bps) {
  const commuter_upload_speed_control::change change = upload_speed_.step(bps);
  if (change == commuter_upload_speed_control::change::kNone) return false;
  // After a lift the speed last given to the session applies again. Each attached handle gets the
  // full value; it is not split between them.
  const int speed = change == commuter_upload_speed_control::change::kCapped ? upload_speed_.cap() : current_speed_;
  for (commuter_curlhandle* each : handles_) {
    if (each != nullptr) each->set_speed(speed);
  }
  return true;
}

}  // namespace commuter
