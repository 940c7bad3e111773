// The family's small logging library: levels and records, the delegate that says what a logger
// builds, formatters, the level filter and the logger itself.
//
// A Logger is made uninitialised by its LoggerWrapper. Initialize builds its formatter, filter and
// handlers (log_handlers.h) once; Uninitialize tears them down and may be followed by another
// Initialize. Initialize, Uninitialize, Write, WriteRaw and Flush may be called from any thread:
// the logger's lock serialises them, and the initialised flag is read and changed only under it.
// Formatters and filters are not locked; the logger calls them under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_helpers.h"

namespace ralto_uwp_capture {

// Log levels.
inline constexpr int32_t kLogLevelRaw = -1;     // raw text without a level
inline constexpr int32_t kLogLevelFatal = 0;
inline constexpr int32_t kLogLevelError = 1;
inline constexpr int32_t kLogLevelWarning = 2;
inline constexpr int32_t kLogLevelInfo = 3;
inline constexpr int32_t kLogLevelDebug = 4;

// One log record. A null text logs an empty message.
struct LogRecord {
  int32_t level = kLogLevelInfo;
  const char* text = nullptr;
  std::string tag;  // may be empty
};

// Where a plugin handler passes its lines. Called under the logger's lock.
class IPluginSink {
 public:
  virtual void Write(const char* text, int32_t level) = 0;

 protected:
  virtual ~IPluginSink() = default;
};

// What a file or memory handler writes where. Paths are UTF-8 with "/" separators.
struct LogFileSettings {
  std::string folder;
  std::string base_name;
  std::string extension;
  int32_t reserved = 0;
  int32_t max_file_size = 0;     // bytes
  int32_t file_count = 0;        // files of a rotation
  bool rotate = false;           // move to the next file (or the file's start) at the size cap
  bool shared = false;           // append to the file, lines carry the process id
  bool memory = false;           // buffer lines and write them from a flush thread
  int32_t memory_threshold = 0;  // buffered bytes above which the flush thread is woken
};

// Says which parts a logger builds. Called by Logger::Initialize on the initialising thread.
class ILoggerDelegate {
 public:
  virtual bool UseTextFormatter() = 0;
  virtual bool UseLevelFilter() = 0;
  // Null for none.
  virtual IPluginSink* GetPluginSink() = 0;
  // True, with `out` filled, when file or memory logging is wanted.
  virtual bool GetFileSettings(LogFileSettings* out) = 0;
  virtual bool UseNetHandler(uint8_t* out) = 0;
  virtual bool UseConsoleHandler(uint8_t* out) = 0;
  // The levels to suppress.
  virtual void GetFilteredLevels(std::vector<int32_t>* out) = 0;
  virtual ~ILoggerDelegate() = default;
};

class IFormatter {
 public:
  virtual std::string Format(const LogRecord& record) = 0;
  virtual std::string LevelName(int32_t level) = 0;
  // Ends the logger's use of the formatter.
  virtual void Release() = 0;
  virtual ~IFormatter() = default;
};

// Passes the message text through unchanged. Release does nothing: the owner deletes it.
class Formatter : public IFormatter {
 public:
  std::string Format(const LogRecord& record) override;
  std::string LevelName(int32_t level) override;
  void Release() override {}
};

// "[time][  LEVEL] [  pid] [  tid] [tag] text\r\n"; the process id only with the show flag.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool show_process_id) : show_process_id_(show_process_id) {}
  std::string Format(const LogRecord& record) override;
  void Release() override { delete this; }

 private:
  bool show_process_id_;
};

class IFilter {
 public:
  // True when a record of this level is dropped.
  virtual bool IsFiltered(const int32_t* level) = 0;
  virtual void Release() = 0;
  virtual ~IFilter() = default;
};

// Drops the listed levels; an empty list drops nothing.
class LevelFilter : public IFilter {
 public:
  explicit LevelFilter(std::vector<int32_t> levels) : levels_(std::move(levels)) {}
  bool IsFiltered(const int32_t* level) override;
  void Release() override { delete this; }

 private:
  std::vector<int32_t> levels_;
};

class IHandler;
class FileHandler;

class ILogger {
 public:
  // True when initialised (also when it already was); false for a null delegate or when no
  // handler could be made.
  [[nodiscard]] virtual bool Initialize(ILoggerDelegate* delegate) = 0;
  virtual void Uninitialize() = 0;
  // Does nothing: every handler flushes its file after each write.
  virtual void FlushFile() = 0;
  virtual void WriteRaw(const char* text) = 0;
  virtual void Write(const LogRecord& record) = 0;
  virtual void Flush() = 0;
  // Deletes the logger.
  virtual void Release() = 0;
  virtual ~ILogger() = default;
};

class Logger : public ILogger {
 public:
  Logger() = default;
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] bool Initialize(ILoggerDelegate* delegate) override;
  void Uninitialize() override;
  void FlushFile() override {}
  void WriteRaw(const char* text) override;
  void Write(const LogRecord& record) override;
  void Flush() override;
  void Release() override { delete this; }

  bool initialized();
  // How many handlers Initialize made.
  size_t handler_count();

 private:
  std::vector<IHandler*> handlers_;
  bool initialized_ = false;
  CriticalSection lock_;
  IFormatter* formatter_ = nullptr;
  IFilter* filter_ = nullptr;
  FileHandler* file_handler_ = nullptr;
};

// The base delegate: a text formatter and a level filter, no handler. Owns its Logger.
// Any thread may call logger(); Reset and destruction belong to the owner's thread.
class LoggerWrapper : public ILoggerDelegate {
 public:
  LoggerWrapper() : logger_(new Logger()) {}
  ~LoggerWrapper() override;
  LoggerWrapper(const LoggerWrapper&) = delete;
  LoggerWrapper& operator=(const LoggerWrapper&) = delete;

  bool UseTextFormatter() override { return true; }
  bool UseLevelFilter() override { return true; }
  IPluginSink* GetPluginSink() override { return nullptr; }
  bool GetFileSettings(LogFileSettings*) override { return false; }
  bool UseNetHandler(uint8_t*) override { return false; }
  bool UseConsoleHandler(uint8_t*) override { return false; }

  // Uninitialises the logger.
  void Reset();
  Logger* logger() { return logger_; }

 private:
  Logger* logger_;
  [[maybe_unused]] int32_t state_ = 0;
};

}  // namespace ralto_uwp_capture
