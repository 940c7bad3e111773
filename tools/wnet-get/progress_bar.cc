#include "progress_bar.h"

#include <cmath>
#include <cstdio>

namespace wnet_get {
namespace {

constexpr std::chrono::seconds kShowAfter{1};               // short transfers get no bar
constexpr std::chrono::milliseconds kRedrawEvery{100};      // at most ten redraws a second
constexpr std::chrono::seconds kSpeedWindow{3};             // the speed is that of the last seconds
constexpr size_t kMinWidth = 20;                            // narrower terminals get this much
constexpr size_t kTailWidth = 62;                           // " 100.0%  1023.9 TiB / 1023.9 TiB  1023.9 GiB/s
                                                            // 99:59:59 left"; the line leaves the last
                                                            // column free
constexpr size_t kMinBar = 10;                              // the bar never shrinks below this
constexpr double kLongestShownSeconds = 99 * 3600 + 59 * 60 + 59;

std::string Speed(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return "-- B/s";
  const double capped = bytesPerSecond > 1.8e19 ? 1.8e19 : bytesPerSecond;
  return FormatBytes(static_cast<uint64_t>(capped)) + "/s";
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  if (!(seconds >= 0)) return "--:--";
  if (seconds > kLongestShownSeconds) seconds = kLongestShownSeconds;
  const auto whole = static_cast<long>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof(text), "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

std::string RenderProgressLine(uint64_t done, uint64_t total, double bytes_per_second, size_t width) {
  if (width < kMinWidth) width = kMinWidth;
  if (total == 0) return FormatBytes(done) + "  " + Speed(bytes_per_second);
  if (done > total) done = total;
  const double fraction = static_cast<double>(done) / static_cast<double>(total);
  const double left = bytes_per_second > 0 ? static_cast<double>(total - done) / bytes_per_second : -1;
  char tail[128];
  std::snprintf(tail, sizeof(tail), " %5.1f%%  %s / %s  %s  %s left", fraction * 100.0, FormatBytes(done).c_str(),
                FormatBytes(total).c_str(), Speed(bytes_per_second).c_str(), FormatDuration(left).c_str());
  std::string line = tail;
  if (line.size() < kTailWidth) line.append(kTailWidth - line.size(), ' ');
  const size_t bar = width > kTailWidth + kMinBar + 1 ? width - kTailWidth - 1 : kMinBar;
  const auto filled = static_cast<size_t>(fraction * static_cast<double>(bar));
  return std::string(filled, '#') + std::string(bar - filled, ' ') + line;
}

std::string RenderSummaryLine(uint64_t bytes, double seconds) {
  const double average = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return FormatBytes(bytes) + " in " + FormatDuration(seconds) + ", " + Speed(average) + " on average";
}

ProgressBar::ProgressBar(bool enabled, size_t width, Clock::time_point start)
    : enabled_(enabled), width_(width), start_(start) {}

double ProgressBar::Speed(Clock::time_point now, uint64_t done) {
  // A new transfer phase (an upload followed by its answer) starts the window again.
  if (!samples_.empty() && done < samples_.back().done) {
    earlier_phases_ += samples_.back().done;
    samples_.clear();
  }
  samples_.push_back(Sample{now, done});
  while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindow) samples_.pop_front();
  const Sample& first = samples_.front();
  const double seconds = std::chrono::duration<double>(now - first.at).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(done - first.done) / seconds;
}

std::string ProgressBar::Update(Clock::time_point now, uint64_t done, uint64_t total) {
  if (!enabled_) return {};
  const double speed = Speed(now, done);
  if (now - start_ < kShowAfter) return {};
  if (drawn_ && now - last_draw_ < kRedrawEvery) return {};
  drawn_ = true;
  last_draw_ = now;
  std::string text = "\r";
  text += RenderProgressLine(done, total, speed, width_);
  return text;
}

std::string ProgressBar::Finish(Clock::time_point now, uint64_t done, uint64_t total) {
  if (!drawn_) return {};
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double average = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string text = "\r";
  text += RenderProgressLine(done, total == 0 ? 0 : (done > total ? done : total), average, width_);
  text += '\n';
  text += RenderSummaryLine(earlier_phases_ + done, seconds);
  text += '\n';
  return text;
}

}  // namespace wnet_get
