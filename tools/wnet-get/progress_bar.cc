#include "progress_bar.h"

#include <cstdio>

namespace wnet_get {
namespace {

constexpr std::chrono::seconds kShowAfter{1};                 // short transfers get no bar
constexpr std::chrono::milliseconds kRedrawEvery{100};        // at most ten redraws a second
constexpr size_t kMinWidth = 20;                              // narrower terminals get this much
constexpr size_t kAmountsWidth = 32;                          // " 100.0%  1023.9 GiB / 1023.9 GiB"; the
                                                              // line leaves the last column free

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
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

std::string RenderProgressLine(uint64_t done, uint64_t total, size_t width) {
  if (width < kMinWidth) width = kMinWidth;
  if (total == 0) return FormatBytes(done);
  if (done > total) done = total;
  const double fraction = static_cast<double>(done) / static_cast<double>(total);
  char amounts[64];
  std::snprintf(amounts, sizeof(amounts), " %5.1f%%  %s / %s", fraction * 100.0, FormatBytes(done).c_str(),
                FormatBytes(total).c_str());
  std::string tail = amounts;
  if (tail.size() < kAmountsWidth) tail.append(kAmountsWidth - tail.size(), ' ');
  const size_t bar = width > kAmountsWidth + 1 ? width - kAmountsWidth - 1 : 10;
  const auto filled = static_cast<size_t>(fraction * static_cast<double>(bar));
  return std::string(filled, '#') + std::string(bar - filled, ' ') + tail;
}

ProgressBar::ProgressBar(bool enabled, size_t width, Clock::time_point start)
    : enabled_(enabled), width_(width), start_(start) {}

std::string ProgressBar::Update(Clock::time_point now, uint64_t done, uint64_t total) {
  if (!enabled_ || now - start_ < kShowAfter) return {};
  if (drawn_ && now - last_draw_ < kRedrawEvery) return {};
  drawn_ = true;
  last_draw_ = now;
  return "\r" + RenderProgressLine(done, total, width_);
}

std::string ProgressBar::Finish(uint64_t done, uint64_t total) {
  if (!drawn_) return {};
  return "\r" + RenderProgressLine(done, total, width_) + "\n";
}

}  // namespace wnet_get
