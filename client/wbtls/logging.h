// Logging of the TLS library.
//
// The host implements `ILogger`; every configuration (`TLSConfig`) carries one. Every line is
// formatted here as
//     wbtls(<logger name>,<tag>): <source file>:<line>: <message>
// and handed to the logger while one process-wide mutex is held, so a logger's `Log` is never
// entered twice at once from this library, and lines arrive whole. A logger must not log back into
// this library from `Log` (the mutex is not re-entrant). Lines without a logger go to the
// process-wide default logger, which starts empty (the line is then dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wbtls {

// Levels of the library's log lines.
enum LogLevel : int32_t {
  kLogTrace = 0,    // timing traces
  kLogRoutine = 1,  // the normal course of work
  kLogWarning = 2,  // an unexpected condition the library handles
  kLogError = 3,    // a failure
};

// The log sink the host implements. Called from any thread, one line at a time.
class ILogger {
 public:
  explicit ILogger(std::string name) : name_(std::move(name)) {}
  virtual ~ILogger() = default;
  virtual void Log(const int32_t& level, const std::string& line) = 0;
  // Whether `Log` keeps lines of `level`. A logger that drops a level says so here, and the
  // library then neither formats nor hands over such lines (some, like the chain account, cost
  // more to write than the verification they describe). Must answer the same for the life of the
  // logger; may be called from any thread.
  virtual bool Accepts(int32_t level) const {
    (void)level;
    return true;
  }
  std::string Name() const { return name_; }

 private:
  const std::string name_;
};

// Formats and delivers one line. `file` may be a full path: only its base name is written.
void LogLine(const std::shared_ptr<ILogger>& logger, const std::string& tag, int32_t level, const char* file,
             int line, const std::string& message);

// Whether a line of `level` given `logger` reaches anyone who keeps it (that logger, else the
// process-wide default).
bool LineReaches(const std::shared_ptr<ILogger>& logger, int32_t level);

// An error-level line with no logger and an empty tag, for code without a configuration.
void LogErrorNoConfig(const char* file, int line, const std::string& message);

// Replaces the process-wide default logger (used for lines without one). Nothing in the library
// sets it; host programs and tests may.
void SetDefaultLogger(std::shared_ptr<ILogger> logger);

class TLSConfig;

// Brackets a long operation: "+ <name>" at construction, "- <name> [time=<ms>ms]" at destruction
// (level 0), then the optional callback with the elapsed whole milliseconds. Lives on the stack
// of the thread that runs the operation.
class ScopedTrace {
 public:
  ScopedTrace(const TLSConfig* config, std::string name, const char* file, int line,
              std::function<void(int64_t)> callback = nullptr);
  ~ScopedTrace();
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  std::shared_ptr<ILogger> logger_;
  std::string tag_;
  std::string file_;
  int line_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::function<void(int64_t)> callback_;
  bool written_ = false;  // whether the two lines reach anyone; the callback runs regardless
};

}  // namespace wbtls

// Error-level line without a configuration, naming this statement's source position.
#define WBTLS_LOG_ERROR_NO_CONFIG(message) ::wbtls::LogErrorNoConfig(__FILE__, __LINE__, (message))
