// The mixin base of every object that works under a TLS configuration: it holds its own copy of
// the configuration and gives the object the library's log operations bound to that
// configuration's logger and log tag. No virtual operations; the object's own thread rules apply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wbtls/logging.h"
#include "wbtls/tls_config.h"

namespace wbtls {

class TLSConfigified {
 public:
  TLSConfigified() = default;
  explicit TLSConfigified(TLSConfig config) : config_(std::move(config)) {}

  const TLSConfig& Config() const { return config_; }

  // Whether a line of `level` under this configuration reaches anyone who keeps it. The log
  // statements below ask first, so a message nobody keeps is never built.
  bool LogsAt(int32_t level) const { return LineReaches(config_.Logger(), level); }

  // Lines at levels 1, 2 and 3 under this configuration. `func` names the log site; the line
  // carries the file's base name and the line number.
  void LogRoutine(const char* file, int line, const char* func, const std::string& message) const;
  void LogWarning(const char* file, int line, const char* func, const std::string& message) const;
  void LogError(const char* file, int line, const char* func, const std::string& message) const;

  // A trace named name + ": " + description under this configuration.
  std::unique_ptr<ScopedTrace> StartTrace(const char* file, int line, const std::string& name,
                                          const std::string& description,
                                          std::function<void(int64_t)> callback = nullptr) const;

 protected:
  TLSConfig config_;
};

}  // namespace wbtls

// Log statements of configured components (inside a member function of a TLSConfigified). The
// message expression is evaluated only when the line reaches someone who keeps its level.
#define WBTLS_ROUTINE(message)                                                                 \
  do {                                                                                         \
    if (this->LogsAt(::wbtls::kLogRoutine)) this->LogRoutine(__FILE__, __LINE__, __func__, (message)); \
  } while (0)
#define WBTLS_WARNING(message)                                                                 \
  do {                                                                                         \
    if (this->LogsAt(::wbtls::kLogWarning)) this->LogWarning(__FILE__, __LINE__, __func__, (message)); \
  } while (0)
#define WBTLS_ERROR(message)                                                                   \
  do {                                                                                         \
    if (this->LogsAt(::wbtls::kLogError)) this->LogError(__FILE__, __LINE__, __func__, (message)); \
  } while (0)
