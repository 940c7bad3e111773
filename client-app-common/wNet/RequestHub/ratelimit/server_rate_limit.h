// Server-driven rate limiting: responses carrying the server's rate-limit headers become entries of
// one process-wide registry (a pending retry and policy contexts per API, pattern or host), and
// outgoing requests are checked against it.
//
// Threads: every function may be called from any thread. The registry has one mutex, never held
// while the rate-limit framework's executor runs or telemetry is sent; the reject statistics are
// atomic. Times are the platform clock's (veklib/clock.h), monotonic in nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/ratelimit/rate_limit_framework.h"
#include "wNet/RequestHub/rate_limit_decision.h"
#include "wNet/RequestHub/ratelimit/rate_limit_headers.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet::ratelimit {

// How long a policy context is kept after its response.
inline constexpr int64_t kContextLifetimeNs = 3'600'000'000'000;
// Most registry entries; the one updated longest ago is dropped to make room.
inline constexpr size_t kMaxRegistryEntries = 1024;
// Most policy contexts of one entry; the oldest is dropped to make room.
inline constexpr size_t kMaxContextsPerEntry = 16;

struct RateLimitKey {
  int32_t kind = RateLimitScope_Api;
  std::string host;
  std::string path;        // with leading '/'; empty for a pattern or host key
  std::string apiPattern;  // may be empty
  bool operator<(const RateLimitKey& other) const;
  bool operator==(const RateLimitKey& other) const;
};

// The registry key a parsed response names; false when it names none (service scope, or host
// scope without a host).
bool KeyFromParsed(const ParsedRateLimitResponse& parsed, RateLimitKey& key);

class ServerRateLimitRegistry {
 public:
  struct LookupResult {
    bool has_retry = false;
    RateLimitKey retry_key;
    int64_t retry_ms = 0;
    bool matched = false;
    RateLimitKey matched_key;
    // One reference each, which the caller drops (ReleaseContexts).
    std::vector<RateLimitFramework::IRateLimitContext*> contexts;
  };

  static ServerRateLimitRegistry& Instance();

  void Update(const ParsedRateLimitResponse& parsed, int64_t now_ns);
  LookupResult Lookup(const std::string& path, const std::string& host, int64_t now_ns);
  // The contexts stored under exactly `key`, one reference each.
  std::vector<RateLimitFramework::IRateLimitContext*> GetContexts(const RateLimitKey& key);
  void Clear();
  size_t EntryCount();

  ~ServerRateLimitRegistry();

 private:
  struct Context {
    RateLimitFramework::IRateLimitContext* context = nullptr;
    int64_t created_ns = 0;
    int64_t expires_ns = 0;
  };
  struct Entry {
    bool retry_pending = false;
    int64_t set_ns = 0;
    int64_t retry_at_ns = 0;
    int64_t retry_after_ms = 0;
    int32_t source = RetryAfterSource_None;
    uint64_t touched = 0;  // order of last update, to drop the oldest
    std::map<std::string, Context> contexts;
  };

  Entry& EntryFor(const RateLimitKey& key);
  void UpdateContexts(Entry& entry, const ParsedRateLimitResponse& parsed, int64_t now_ns);
  void Purge(int64_t now_ns);

  std::mutex lock_;
  std::map<RateLimitKey, Entry> entries_;
  uint64_t next_touch_ = 0;
};

// Drops the reference each context of `contexts` holds for the caller.
void ReleaseContexts(std::vector<RateLimitFramework::IRateLimitContext*>& contexts);

// Parses `response`, counts a 429 for telemetry and updates the registry.
void ApplyRateLimitResponse(ParsedRateLimitResponse& parsed, const ServerRateLimitResponse& response,
                            int64_t now_ns, int64_t wall_now_s);
// The registry's verdict for a request to `path` (leading '/') on `host`.
void EvaluateServerRateLimit(const std::string& path, const std::string& host, int64_t now_ns,
                             RateLimitDecision& decision, RateLimitKey& matched_key);

// A check of a request to `url`: counts the check, and when server limiting is on and the registry
// refuses the request, counts the block and its top-N hit. True when blocked; `decision` says why
// (empty otherwise); `host` and `api_path` are the split URL.
[[nodiscard]] bool CheckServerRateLimit(const std::string& url, RateLimitDecision& decision, std::string& host,
                                        std::string& api_path);
// The scheduler's check of a non-urgent request. True when blocked: the decision is then stored on
// the request and the reject statistics count it; the caller completes the request as a failure.
[[nodiscard]] bool CheckL3RateLimit(QV_webservice::httprequest::IHttpRequest* request);
// The hub's hook for every finished request: feeds its rate-limit headers to the registry and marks
// a 429 on the request as blocked by the server (error code 131).
void OnRateLimitedResponse(QV_webservice::httprequest::IHttpRequest* request);

// Requests the scheduler rejected by server limiting, and the error code of the last.
int32_t GetL3RejectCount();
int32_t GetL3LastRejectErrorCode();
void ResetL3RejectStats();

// Splits `url` with the URL request service: host and "/" + path. False when the service is
// missing or the URL does not split.
bool SplitRequestUrl(const std::string& url, std::string& host, std::string& api_path);

// The platform clock now: monotonic nanoseconds and wall seconds since 1970.
int64_t MonotonicNowNs();
int64_t WallNowSeconds();

}  // namespace wNet::ratelimit
