/*
 * Puts two process-wide faces on the server rate limiting: one asks whether a URL is blocked and
 * feeds in responses, the other lets tests plant limits without a server. The test face writes
 * straight into the shared registry and settings, so what it plants affects the whole process
 * until Reset.
 */
#include "wNet/RequestHub/web_rate_limit.h"

#include "wNet/RequestHub/ratelimit/server_rate_limit.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"

namespace wNet::ratelimit {
namespace {

constexpr const char* kDefaultTestPolicy = "ptf_test_policy";
constexpr int64_t kTestPolicyWindowMs = 60'000;
constexpr int32_t kStatusTooManyRequests = 429;

// Constructing a std::string from null is undefined behaviour, so null arguments become empty text
// here.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

class WebRateLimit final : public IWebRateLimit {
 public:
  bool CheckRequest(const char* url, RateLimitDecision& decision) override {
    std::string host;
    std::string api_path;
    // The host and API path are required outputs of the check but are dropped; the caller gets the
    // answer and the decision.
    return CheckServerRateLimit(Text(url), decision, host, api_path);
  }

  bool OnResponse(const WebRateLimitResponse& response) override {
    if (!IsServerRateLimitEnabled()) return false;
    ServerRateLimitResponse record;
    if (!SplitRequestUrl(response.url, record.host, record.path)) return false;
    record.status = response.status;
    record.headers = response.headers;
    ParsedRateLimitResponse parsed;
    ApplyRateLimitResponse(parsed, record, MonotonicNowNs(), WallNowSeconds());
    // True means the response carried limiting news, either a 429 or limit information. It is
    // false when limiting is off or the URL cannot be split.
    return parsed.is429 != 0 || parsed.hasLimitInfo != 0;
  }

  bool IsServerLimitingEnabled() override { return IsServerRateLimitEnabled(); }
};

class RateLimitTestHook final : public IRateLimitTestHook {
 public:
  void SetServerLimitingOverride(int value) override { ServerRateLimitSettings::Instance().SetOverride(value); }

  void InjectRetryAfter(const char* path, const char* host, int api_scope, int64_t retry_after_ms) override {
    ParsedRateLimitResponse parsed = Planted(path, host, api_scope);
    // Poses as a parsed 429 response: with api_scope 0 and 5000 ms, it plants a retry delay of
    // five seconds at host scope.
    parsed.is429 = 1;
    parsed.retryAfter = RetryAfterValue{retry_after_ms, RetryAfterSource_Header, 0};
    ServerRateLimitRegistry::Instance().Update(parsed, MonotonicNowNs());
  }

  void InjectPolicy(const char* path, const char* host, int api_scope, const char* policy_name) override {
    ParsedRateLimitResponse parsed = Planted(path, host, api_scope);
    parsed.hasLimitInfo = 1;
    RateLimitFramework::RateLimitConfig config;
    config.policy_name = Text(policy_name).empty() ? kDefaultTestPolicy : Text(policy_name);
    // One request per 60,000 ms is the whole quota of the planted policy.
    config.quota = 1;
    config.window_ms = kTestPolicyWindowMs;
    parsed.policies.push_back(config);
    parsed.firstPolicyName = config.policy_name;
    ServerRateLimitRegistry::Instance().Update(parsed, MonotonicNowNs());
    // The key must match the scope planted above, host and path for an API or host alone
    // otherwise, and the lookup must follow the update, or the new policy's context would not be
    // found.
    RateLimitKey key;
    key.host = Text(host);
    if (api_scope != 0) {
      key.kind = RateLimitScope_Api;
      key.path = Text(path);
    } else {
      key.kind = RateLimitScope_Host;
    }
    std::vector<RateLimitFramework::IRateLimitContext*> contexts = ServerRateLimitRegistry::Instance().GetContexts(key);
    // Run for its effect on the contexts, so the result is dropped. The contexts are released
    // afterwards even if the list was empty.
    if (!contexts.empty()) (void)RateLimitFramework::GetAllPassExecutor()->Execute(contexts);
    ReleaseContexts(contexts);
  }

  int GetRejectCount() override { return GetL3RejectCount(); }
  int GetLastRejectErrorCode() override { return GetL3LastRejectErrorCode(); }

  void Reset() override {
    // Empties the whole registry, not just the entries planted by this hook.
    ServerRateLimitRegistry::Instance().Clear();
    ServerRateLimitSettings::Instance().SetOverride(-1);
    ResetL3RejectStats();
  }

  void InjectPatternRetryAfter(const char* api_pattern, const char* host, int64_t retry_after_ms) override {
    // Built by hand rather than through Planted, because the entry is identified by a pattern and
    // its path stays empty.
    ParsedRateLimitResponse parsed;
    parsed.scope = RateLimitScope_Api;
    parsed.host = Text(host);
    parsed.apiPattern = Text(api_pattern);
    parsed.is429 = 1;
    parsed.retryAfter = RetryAfterValue{retry_after_ms, RetryAfterSource_Header, 0};
    ServerRateLimitRegistry::Instance().Update(parsed, MonotonicNowNs());
  }

 private:
  static ParsedRateLimitResponse Planted(const char* path, const char* host, int api_scope) {
    ParsedRateLimitResponse parsed;
    parsed.scope = api_scope != 0 ? RateLimitScope_Api : RateLimitScope_Host;
    parsed.path = Text(path);
    parsed.host = Text(host);
    return parsed;
  }
};

}  // namespace

// Never destroyed: the host may hold them until the process ends.
IWebRateLimit* GetWebRateLimit() {
  // Built on the first call; C++ makes concurrent first callers wait for that one construction.
  // The object has no fields, so sharing it needs no lock of its own.
  static WebRateLimit* const service = new WebRateLimit;
  return service;
}

IRateLimitTestHook* GetRateLimitTestHook() {
  static RateLimitTestHook* const hook = new RateLimitTestHook;
  return hook;
}

}  // namespace wNet::ratelimit
