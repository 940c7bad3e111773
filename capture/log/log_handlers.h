// Where the logger puts its lines: a file with a size cap and index rotation, a memory buffer
// written by its own "log flush thread", a plugin sink, and console and net handlers that write
// nothing in this library.
//
// Handlers are made and destroyed by Logger under its lock and entered only under that lock, so a
// handler serves one thread at a time. The memory handler's flush thread is the one exception: it
// writes the buffered lines to the memory handler's own file handler, and the memory handler's
// lock guards the buffers between the two.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/log_thread.h"
#include "log/logger.h"
#include "platform_helpers.h"

namespace ralto_uwp_capture {

class IHandler {
 public:
  // Writes the text with level -1.
  virtual void WriteRaw(const char* text) = 0;
  // Filters, formats and writes.
  virtual void Log(const LogRecord& record) = 0;
  virtual void Flush() = 0;
  // Deletes the handler.
  virtual void Release() = 0;
  virtual ~IHandler() = default;
  virtual void Write(const char* text, int32_t level) = 0;
};

class Handler : public IHandler {
 public:
  void WriteRaw(const char* text) override { Write(text, kLogLevelRaw); }
  void Log(const LogRecord& record) override;
  void Flush() override {}
  void Release() override { delete this; }
  void Write(const char*, int32_t) override {}

  // Not owned; the logger releases them after its handlers.
  void SetFormatter(IFormatter* formatter) { formatter_ = formatter; }
  void SetFilter(IFilter* filter) { filter_ = filter; }

 protected:
  IFormatter* formatter_ = nullptr;
  IFilter* filter_ = nullptr;
};

class ConsoleHandler : public Handler {};
class NetHandler : public Handler {};

class PluginHandler : public Handler {
 public:
  explicit PluginHandler(IPluginSink* sink) : sink_(sink) {}
  void Write(const char* text, int32_t level) override;

 private:
  IPluginSink* sink_;
};

// Writes lines to "<folder>/<base>.<ext>" or "<folder>/<base>-<index>.<ext>", rotating through
// file_count files (or overwriting one file from its start) at the size cap, and keeping the
// index of the file in use in the shared settings file under "<base>_logIndex". Files are created
// readable and writable by the owner only and are not inherited by child processes.
class FileHandler : public Handler {
 public:
  static constexpr size_t kMaxPathChars = 256;  // path buffer, terminator included

  // Opens the file at once.
  explicit FileHandler(const LogFileSettings& settings);
  ~FileHandler() override;
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  void Write(const char* text, int32_t level) override;

  // Opens the file for the next index; false when a file is open already or none could be opened.
  [[nodiscard]] bool Open();
  // The path for `index`; nothing when the base name is empty or the path does not fit
  // kMaxPathChars - 1 characters.
  static std::optional<std::string> PathForIndex(const LogFileSettings& settings, int32_t index);

  bool is_open() const { return file_ != nullptr; }
  int32_t current_index() const { return index_; }
  int64_t current_size() const { return size_; }
  const std::map<int32_t, std::string>& opened_paths() const { return paths_; }

 private:
  int32_t NextIndex(int32_t index) const;
  int64_t LastIndex() const;  // file count - 1, which may be negative
  void OpenPath(const std::string& path, bool append);
  void Close();

  std::FILE* file_ = nullptr;
  LogFileSettings settings_;
  int64_t size_ = 0;
  int32_t opened_ = 0;
  int32_t index_ = 0;
  std::map<int32_t, std::string> paths_;  // open count -> path
};

// Buffers lines in memory and writes them to its own file handler from the "log flush thread".
// Destruction wakes the thread and waits for it; every line buffered before is then in the file.
// Without a flush thread (the system refused one) lines go to the file at once.
class MemoryHandler : public Handler {
 public:
  static constexpr const char* kFlushThreadName = "log flush thread";

  explicit MemoryHandler(const LogFileSettings& settings);
  ~MemoryHandler() override;
  MemoryHandler(const MemoryHandler&) = delete;
  MemoryHandler& operator=(const MemoryHandler&) = delete;

  void Write(const char* text, int32_t level) override;
  // Wakes the flush thread.
  void Flush() override;

  bool has_flush_thread() const { return thread_ != nullptr; }

 private:
  void FlushLoop();
  void FlushOnce();

  FileHandler* file_;
  thread_data* thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::vector<std::string> buffers_[2];
  int current_ = 0;
  int64_t buffered_bytes_ = 0;
  CriticalSection lock_;
  AutoResetEvent event_;
  int32_t threshold_;
};

}  // namespace ralto_uwp_capture
