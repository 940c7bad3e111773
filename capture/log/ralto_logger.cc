/*
 * Keeps the process-wide list of suppressed levels behind a mutex and hands out copies of it. A
 * logger takes its copy during Initialize, so a later change of the list doesn't reach filters
 * that are already built.
 */
#include "log/ralto_logger.h"

#include <mutex>

namespace ralto_uwp_capture {

namespace {

struct FilterList {
  std::mutex mu;
  std::vector<int32_t> levels;
};

FilterList& Filters() {
  static FilterList list;
  return list;
}

}  // namespace

std::vector<int32_t> GetLogFilterLevels() {
  FilterList& f = Filters();
  std::lock_guard<std::mutex> hold(f.mu);
  return f.levels;
}

void SetLogFilterLevels(std::vector<int32_t> levels) {
  FilterList& f = Filters();
  std::lock_guard<std::mutex> hold(f.mu);
  f.levels = std::move(levels);
}

bool ralto_logger::GetFileSettings(LogFileSettings* out) {
  if (file_settings_ == nullptr || out == nullptr) return false;
  *out = *file_settings_;
  return true;
}

void ralto_logger::GetFilteredLevels(std::vector<int32_t>* out) {
  if (out != nullptr) *out = GetLogFilterLevels();
}

}  // namespace ralto_uwp_capture
