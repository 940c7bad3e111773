/*
 * Binds the library's logging to one configured object: each log method forwards to LogLine with
 * the logger and tag of config_ and a fixed level. These methods do not test the level themselves;
 * the log macros do that first through LogsAt, before the message is built.
 */
#include "wbtls/tls_configified.h"

namespace wbtls {

void TLSConfigified::LogRoutine(const char* file, int line, const char*, const std::string& message) const {
  LogLine(config_.Logger(), config_.LogTag(), kLogRoutine, file, line, message);
}

void TLSConfigified::LogWarning(const char* file, int line, const char*, const std::string& message) const {
  LogLine(config_.Logger(), config_.LogTag(), kLogWarning, file, line, message);
}

void TLSConfigified::LogError(const char* file, int line, const char*, const std::string& message) const {
  LogLine(config_.Logger(), config_.LogTag(), kLogError, file, line, message);
}

// An empty description still leaves the separator, so "x" names the trace "x: ". The trace is
// handed the address of this object's config_, not a copy made here.
std::unique_ptr<ScopedTrace> TLSConfigified::StartTrace(const char* file, int line, const std::string& name,
                                                        const std::string& description,
                                                        std::function<void(int64_t)> callback) const {
  return std::make_unique<ScopedTrace>(&config_, name + ": " + description, file, line, std::move(callback));
}

}  // namespace wbtls
