/*
 * Turns log records into text and passes each one to a list of handlers that a delegate chose.
 * Initialize asks the delegate which parts it wants, builds the formatter and the filter first,
 * then gives both to the handlers it makes through its append helper. After that, Write, WriteRaw
 * and Flush walk the list under the logger's lock and do nothing while the logger is
 * uninitialised. Uninitialize takes the parts down again, so a later Initialize starts from empty
 * members.
 */
#include "log/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "log/log_handlers.h"

namespace ralto_uwp_capture {

std::string Formatter::Format(const LogRecord& record) { return record.text != nullptr ? record.text : ""; }

std::string Formatter::LevelName(int32_t level) {
  switch (level) {
    case kLogLevelFatal:
      return "FATAL";
    case kLogLevelError:
      return "ERROR";
    case kLogLevelWarning:
      return "WARNING";
    case kLogLevelInfo:
      return "INFO";
    case kLogLevelDebug:
      return "DEBUG";
    case kLogLevelRaw:
      return "";
    default:
      return "UNKNOWN";
  }
}

// The time is taken here, at formatting, because the record carries none. The level is padded to
// seven characters, so an error gives "[  ERROR]" and the columns line up.
std::string TextFormatter::Format(const LogRecord& record) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  std::tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char head[160];
  int n = std::snprintf(head, sizeof head, "[%d-%02d-%02d-%02d:%02d:%02d:%03d][%7s]", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(now.tv_usec / 1000), LevelName(record.level).c_str());
  // snprintf returns the length it wanted, or a negative number on failure. The clamp to 0..159
  // keeps the string inside the buffer in both cases.
  std::string out(head, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof head) - 1)));
  char ids[64];
  if (show_process_id_) {
    std::snprintf(ids, sizeof ids, " [%5ld]", static_cast<long>(getpid()));
    out += ids;
  }
  std::snprintf(ids, sizeof ids, " [%5ld]", static_cast<long>(gettid()));
  out += ids;
  if (!record.tag.empty()) {
    out += " [";
    out += record.tag;
    out += "]";
  }
  out += " ";
  if (record.text != nullptr) out += record.text;
  out += "\r\n";
  return out;
}

bool LevelFilter::IsFiltered(const int32_t* level) {
  // A null level counts as not filtered.
  return level != nullptr && std::find(levels_.begin(), levels_.end(), *level) != levels_.end();
}

Logger::~Logger() { Uninitialize(); }

bool Logger::Initialize(ILoggerDelegate* delegate) {
  CriticalSectionLock hold(&lock_);
  // Tested before the delegate, so a second call returns true and ignores its argument, even a
  // null one.
  if (initialized_) return true;
  if (delegate == nullptr) return false;

  if (delegate->UseTextFormatter()) {
    // The formatter needs the shared flag before the handlers exist, so the file settings are
    // asked for here and again below.
    LogFileSettings probe;
    formatter_ = new TextFormatter(delegate->GetFileSettings(&probe) && probe.shared);
  }
  if (delegate->UseLevelFilter()) {
    std::vector<int32_t> levels;
    delegate->GetFilteredLevels(&levels);
    filter_ = new LevelFilter(std::move(levels));
  }
  auto append = [this](Handler* handler) {
    handler->SetFormatter(formatter_);
    handler->SetFilter(filter_);
    handlers_.push_back(handler);
  };
  // Skips append, so the plugin handler is given neither the formatter nor the filter here.
  if (IPluginSink* sink = delegate->GetPluginSink(); sink != nullptr) handlers_.push_back(new PluginHandler(sink));
  LogFileSettings file_settings;
  if (delegate->GetFileSettings(&file_settings)) {
    if (file_settings.memory) {
      append(new MemoryHandler(file_settings));
    } else {
      file_handler_ = new FileHandler(file_settings);
      append(file_handler_);
    }
  }
  uint8_t option = 0;
  if (delegate->UseNetHandler(&option)) append(new NetHandler());
  if (delegate->UseConsoleHandler(&option)) append(new ConsoleHandler());

  initialized_ = !handlers_.empty();
  // With no handler the logger stays uninitialised and Uninitialize would return early, so the
  // formatter and filter must be released here.
  if (!initialized_) {
    if (formatter_ != nullptr) formatter_->Release();
    if (filter_ != nullptr) filter_->Release();
    formatter_ = nullptr;
    filter_ = nullptr;
  }
  return initialized_;
}

void Logger::Uninitialize() {
  CriticalSectionLock hold(&lock_);
  if (!initialized_) return;
  initialized_ = false;
  // Handlers first: they point at the formatter and the filter.
  for (IHandler* handler : handlers_) handler->Release();
  handlers_.clear();
  // Only a second pointer to an entry of the list, which was released above.
  file_handler_ = nullptr;
  if (formatter_ != nullptr) formatter_->Release();
  if (filter_ != nullptr) filter_->Release();
  formatter_ = nullptr;
  filter_ = nullptr;
}

void Logger::WriteRaw(const char* text) {
  CriticalSectionLock hold(&lock_);
  if (!initialized_) return;
  for (IHandler* handler : handlers_) handler->Write(text != nullptr ? text : "", kLogLevelRaw);
}

void Logger::Write(const LogRecord& record) {
  CriticalSectionLock hold(&lock_);
  if (!initialized_) return;
  for (IHandler* handler : handlers_) handler->Log(record);
}

void Logger::Flush() {
  CriticalSectionLock hold(&lock_);
  if (!initialized_) return;
  for (IHandler* handler : handlers_) handler->Flush();
}

bool Logger::initialized() {
  CriticalSectionLock hold(&lock_);
  return initialized_;
}

size_t Logger::handler_count() {
  CriticalSectionLock hold(&lock_);
  return handlers_.size();
}

LoggerWrapper::~LoggerWrapper() {
  logger_->Uninitialize();
  delete logger_;
}

void LoggerWrapper::Reset() {
  // The logger object survives, so pointers from logger() stay valid and Initialize may follow.
  logger_->Uninitialize();
  state_ = 0;
}

}  // namespace ralto_uwp_capture
