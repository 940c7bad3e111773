// The freeze monitor: a watched section of a monitored thread that runs longer than its limit is
// reported to the thread's IThread::OnThreadFreezeDetected.
//
//   Vek::MonitorStateContext_s context("Execute", 140);
//   context.SetValue("request_url", masked_url);
//   {
//     Vek::ThreadMonitorInScope watch(context, Vek::TimeDelta::FromSeconds(5));
//     curl_multi_perform(...);
//   }
//
// Only threads started with Vek::CThreadWithMonitor::CreateWithMonitor are watched; a scope on any
// other thread does nothing. Limits are measured on the platform's monotonic clock, so a test that
// uses the manual clock freezes a scope by advancing the clock. One process-wide monitor thread
// watches every open scope and calls OnThreadFreezeDetected at most once per scope, on its own
// thread, with the scope's context as a message (MonitorStateContext_s::toMessage). The scope's
// destructor waits until a report that is running for it has returned, so the IThread is alive
// for the whole call. The watched section itself is never interrupted.
//
// Context values travel into telemetry: put no secrets or personal data in them (mask URLs).
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"

namespace Vek {

// What a watched section is doing: "Function" and "Line" plus the caller's values.
struct MonitorStateContext_s {
  MonitorStateContext_s() = default;
  MonitorStateContext_s(const char* function, int line);

  void SetValue(std::string_view key, std::string_view value);
  // The value, or empty when missing.
  std::string GetValue(std::string_view key) const;
  bool HasValue(std::string_view key) const;

  // A JSON object text of every value.
  CStringT<wchar_t> toMessage() const;
  // Reads a message made by toMessage; false (values untouched) for any other text.
  bool fromMessage(const CStringT<wchar_t>& message);

  std::map<std::string, std::string, std::less<>> values;
};

class ThreadMonitorInScope {
 public:
  ThreadMonitorInScope(const MonitorStateContext_s& context, TimeDelta limit);
  // The same, taking the context's values over (no copy).
  ThreadMonitorInScope(MonitorStateContext_s&& context, TimeDelta limit);
  // `limit_micros` in TimeDelta units (microseconds).
  ThreadMonitorInScope(const MonitorStateContext_s& context, int64_t limit_micros)
      : ThreadMonitorInScope(context, TimeDelta::FromMicroseconds(limit_micros)) {}
  ThreadMonitorInScope(MonitorStateContext_s&& context, int64_t limit_micros)
      : ThreadMonitorInScope(std::move(context), TimeDelta::FromMicroseconds(limit_micros)) {}
  ~ThreadMonitorInScope();
  ThreadMonitorInScope(const ThreadMonitorInScope&) = delete;
  ThreadMonitorInScope& operator=(const ThreadMonitorInScope&) = delete;

  // False when the calling thread is not monitored (the scope watches nothing).
  bool IsWatching() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// For tests: returns once the monitor has examined every open scope against the clock as it is at
// the time of the call (and made the reports that were due). False after 10 s without that.
bool FreezeMonitorSyncForTesting();

}  // namespace Vek
