// Readers of the rate-limit headers a server sends ("qx-ratelimit-version", "qx-ratelimit-scope",
// "qx-ratelimit-api-pattern", "RateLimit-Policy", "RateLimit", "Retry-After"). Everything here is
// outside input: each reader is bounded, never throws, and drops what it cannot read piece by piece.
// Whitespace and case follow the C locale.
//
// Threads: pure functions, any thread; the random retry default uses a generator per thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/ratelimit/rate_limit_framework.h"

namespace wNet::ratelimit {

// Scope of a server limit; also the kind of a registry key.
enum RateLimitScope : int32_t {
  RateLimitScope_Api = 0,      // one API path or pattern of a host
  RateLimitScope_Host = 1,     // every path of a host
  RateLimitScope_Service = 2,  // the whole service: recorded nowhere
};

// Where a retry-after value came from.
enum RetryAfterSource : int32_t {
  RetryAfterSource_None = 0,    // no retry-after (not a 429)
  RetryAfterSource_Header = 1,  // the "Retry-After" header, seconds or a date
  RetryAfterSource_Random = 2,  // missing or unreadable: a random default
};

// Longest retry-after honoured, and longest policy window ("w"): one day.
inline constexpr int64_t kMaxRetryAfterMs = 86'400'000;
// Range of the random default.
inline constexpr int64_t kRandomRetryMinMs = 30'000;
inline constexpr int64_t kRandomRetryMaxMs = 60'000;
// Most policies taken from one response; later entries are dropped.
inline constexpr size_t kMaxPoliciesPerResponse = 16;
// Largest value ParseDecimal gives.
inline constexpr int64_t kDecimalCeiling = 2'147'483'647;

using HeaderMap = std::map<std::string, std::string>;

// A finished response as the parser sees it.
struct ServerRateLimitResponse {
  int32_t status = 0;
  HeaderMap headers;
  std::string path;  // with its leading '/'
  std::string host;
};

struct RetryAfterValue {
  int64_t milliseconds = 0;
  int32_t source = RetryAfterSource_None;
  uint8_t capped = 0;
};

struct ParsedRateLimitResponse {
  uint8_t is429 = 0;
  uint8_t hasLimitInfo = 0;
  int32_t scope = RateLimitScope_Api;
  std::string path;
  std::string host;
  std::string apiPattern;
  std::string firstPolicyName;
  RetryAfterValue retryAfter;
  std::vector<RateLimitFramework::RateLimitConfig> policies;
};

std::string Trim(std::string_view text);
std::string ToLowerAscii(std::string_view text);
// Value of all-digit, non-empty text, saturated at kDecimalCeiling ("00000120" is 120); nullopt
// otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);
// The first header whose name equals `name` ignoring case, in map order; null when none.
const std::string* FindHeaderCaseInsensitive(const HeaderMap& headers, std::string_view name);
// An IMF date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970; nullopt when unreadable.
std::optional<int64_t> ParseHttpDate(std::string_view text);
// A random retry-after within the default range.
int64_t RandomRetryAfterMs();
// "Retry-After" of the response relative to `wall_now_s` (seconds since 1970).
RetryAfterValue ParseRetryAfter(const HeaderMap& headers, int64_t wall_now_s);
// The valid entries of a "RateLimit-Policy" value, in header order, at most
// kMaxPoliciesPerResponse; each window capped at kMaxRetryAfterMs.
std::vector<RateLimitFramework::RateLimitConfig> ParseRateLimitPolicyHeader(std::string_view value);
// "/a/{name}/b": starts with '/', braces pair up, are not nested and name something.
bool IsValidApiPattern(std::string_view pattern);
// True when `path` has as many segments as `pattern` and each matches ("{x}" any non-empty one).
bool MatchApiPattern(std::string_view pattern, std::string_view path);
ParsedRateLimitResponse ParseRateLimitResponse(const ServerRateLimitResponse& response, int64_t wall_now_s);
// Every header name the readers above look at, as the server spells them.
const std::vector<std::string_view>& RateLimitHeaderNames();

}  // namespace wNet::ratelimit
