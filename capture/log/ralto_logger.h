// ralto_logger: the family's log settings object, and the process-wide list of levels that its
// level filters suppress (filled by the shared settings reader).
//
// The filter-list functions may be called from any thread. A ralto_logger belongs to the thread
// that made it.
#pragma once

#include <cstdint>
#include <vector>

#include "log/logger.h"

namespace ralto_uwp_capture {

// A copy of the process-wide filter list.
std::vector<int32_t> GetLogFilterLevels();
// Replaces the process-wide filter list.
void SetLogFilterLevels(std::vector<int32_t> levels);

class ralto_logger : public LoggerWrapper {
 public:
  // `file_settings` may be null (no file logging); the object owns it.
  explicit ralto_logger(IPluginSink* sink = nullptr, LogFileSettings* file_settings = nullptr)
      : sink_(sink), file_settings_(file_settings) {}
  ~ralto_logger() override { delete file_settings_; }

  bool UseTextFormatter() override { return true; }
  bool UseLevelFilter() override { return true; }
  IPluginSink* GetPluginSink() override { return sink_; }
  bool GetFileSettings(LogFileSettings* out) override;
  bool UseNetHandler(uint8_t*) override { return false; }
  bool UseConsoleHandler(uint8_t*) override { return true; }
  void GetFilteredLevels(std::vector<int32_t>* out) override;

  void set_log_to_memory(bool on) { log_to_memory_ = on; }
  bool log_to_memory() const { return log_to_memory_; }
  void set_file_size_cap(int32_t bytes) { file_size_cap_ = bytes; }
  int32_t file_size_cap() const { return file_size_cap_; }

 private:
  IPluginSink* sink_;
  LogFileSettings* file_settings_;
  bool log_to_memory_ = false;
  int32_t file_size_cap_ = 0;
};

}  // namespace ralto_uwp_capture
