// The process-wide web rate-limit service ("com.vorl.module.wNet.WebRateLimit") and its test hook
// ("com.vorl.module.wNet.RateLimitTestHook"): other modules check a request of their own against
// server-driven rate limiting before sending it and feed its response back; tests and diagnostics
// force the switch, plant retries and policies and read the scheduler's reject statistics.
// Each is created on first use and lives for the rest of the process, so a face the host holds
// never dangles.
//
// Threads: any thread (the registry and statistics they reach are thread-safe).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wNet/RequestHub/rate_limit_decision.h"

namespace wNet::ratelimit {

// A response as another module hands it in.
struct WebRateLimitResponse {
  int32_t status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
};

class IWebRateLimit {
 public:
  virtual ~IWebRateLimit() = default;
  // True when the request to `url` must not go now; `decision` says why (empty when it may go).
  virtual bool CheckRequest(const char* url, RateLimitDecision& decision) = 0;
  // Feeds a response back; true when it was a 429 or carried limit information.
  virtual bool OnResponse(const WebRateLimitResponse& response) = 0;
  virtual bool IsServerLimitingEnabled() = 0;
};

class IRateLimitTestHook {
 public:
  virtual ~IRateLimitTestHook() = default;
  // > 0 forces server limiting on, 0 off, < 0 removes the override.
  virtual void SetServerLimitingOverride(int value) = 0;
  virtual void InjectRetryAfter(const char* path, const char* host, int api_scope, int64_t retry_after_ms) = 0;
  virtual void InjectPolicy(const char* path, const char* host, int api_scope, const char* policy_name) = 0;
  virtual int GetRejectCount() = 0;
  virtual int GetLastRejectErrorCode() = 0;
  virtual void Reset() = 0;
  virtual void InjectPatternRetryAfter(const char* api_pattern, const char* host, int64_t retry_after_ms) = 0;
};

IWebRateLimit* GetWebRateLimit();
IRateLimitTestHook* GetRateLimitTestHook();

}  // namespace wNet::ratelimit
