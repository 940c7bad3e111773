/*
 * Formats log lines and delivers them one at a time under g_log_mutex, which also guards the
 * default logger. Explicit loggers are asked about the level before any formatting or locking,
 * while the default can only be consulted under the lock. ScopedTrace uses the same route for its
 * pair of timing lines.
 */
#include "wbtls/logging.h"

#include <mutex>

#include "wbtls/text.h"
#include "wbtls/tls_config.h"

namespace wbtls {
namespace {

// Created at load time, before any log call.
std::mutex g_log_mutex;
std::shared_ptr<ILogger> g_default_logger;  // guarded by g_log_mutex

}  // namespace

void LogLine(const std::shared_ptr<ILogger>& logger, const std::string& tag, int32_t level, const char* file,
             int line, const std::string& message) {
  if (logger && !logger->Accepts(level)) return;
  std::string text = Basename(file ? file : "") + ":" + std::to_string(line) + ": " + message;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // A reference is enough here, since SetDefaultLogger needs the mutex held until Log returns.
  const std::shared_ptr<ILogger>& target = logger ? logger : g_default_logger;
  if (!target || !target->Accepts(level)) return;
  std::string full = "wbtls(" + target->Name() + "," + tag + "): " + text;
  target->Log(level, full);
}

bool LineReaches(const std::shared_ptr<ILogger>& logger, int32_t level) {
  if (logger) return logger->Accepts(level);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_default_logger != nullptr && g_default_logger->Accepts(level);
}

void LogErrorNoConfig(const char* file, int line, const std::string& message) {
  LogLine(nullptr, std::string(), kLogError, file, line, message);
}

void SetDefaultLogger(std::shared_ptr<ILogger> logger) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // If this drops the last reference to the old logger, its destructor runs under the mutex and
  // must not log here.
  g_default_logger = std::move(logger);
}

ScopedTrace::ScopedTrace(const TLSConfig* config, std::string name, const char* file, int line,
                         std::function<void(int64_t)> callback)
    : file_(file ? file : ""),
      line_(line),
      name_(std::move(name)),
      start_(std::chrono::steady_clock::now()),
      callback_(std::move(callback)) {
  if (config) {
    logger_ = config->Logger();
    tag_ = config->LogTag();
  }
  // Decided once, so an opening line and its closing line are attempted together or not at all.
  written_ = LineReaches(logger_, kLogTrace);
  if (written_) LogLine(logger_, tag_, kLogTrace, file_.c_str(), line_, "+ " + name_);
}

ScopedTrace::~ScopedTrace() {
  // The cast truncates: 1.9 ms is reported as 1.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  int64_t ms = elapsed.count();
  if (written_) {
    LogLine(logger_, tag_, kLogTrace, file_.c_str(), line_, "- " + name_ + " [time=" + std::to_string(ms) + "ms]");
  }
  if (callback_) callback_(ms);
}

}  // namespace wbtls
