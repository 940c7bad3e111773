// The server's rate-limit headers: any bytes, split into header values, give an answer within the
// bounds (retry-after within a day or the random range, at most the capped number of policies,
// every policy with a name and positive numbers, its window within a day), and a kept API pattern
// is a valid one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/RequestHub/ratelimit/rate_limit_headers.h"

using namespace wNet::ratelimit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Fields separated by '\n': status digit, scope, pattern, policy, Retry-After, RateLimit; then a
  // path to match against the pattern.
  std::string fields[7];
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t end = input.find('\n', at);
    field = std::string(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? input.size() : end + 1;
  }
  ServerRateLimitResponse response;
  response.status = !fields[0].empty() && fields[0][0] == '9' ? 429 : 200;
  response.headers = {{"qx-ratelimit-version", "1"},       {"qx-ratelimit-scope", fields[1]},
                      {"qx-ratelimit-api-pattern", fields[2]}, {"RateLimit-Policy", fields[3]},
                      {"Retry-After", fields[4]},          {"RateLimit", fields[5]}};
  response.path = fields[6];
  response.host = std::string("h");
  const ParsedRateLimitResponse parsed = ParseRateLimitResponse(response, 1'700'000'000);
  if (parsed.policies.size() > kMaxPoliciesPerResponse) __builtin_trap();
  for (const auto& policy : parsed.policies) {
    if (policy.policy_name.empty() || policy.quota <= 0 || policy.window_ms <= 0) __builtin_trap();
    if (policy.window_ms > kMaxRetryAfterMs) __builtin_trap();  // capped as a Retry-After is
  }
  if (!parsed.apiPattern.empty() && !IsValidApiPattern(parsed.apiPattern)) __builtin_trap();
  if (parsed.is429 != 0) {
    const int64_t ms = parsed.retryAfter.milliseconds;
    if (ms < 0 || ms > kMaxRetryAfterMs) __builtin_trap();
    if (parsed.retryAfter.source == RetryAfterSource_Random && (ms < kRandomRetryMinMs || ms > kRandomRetryMaxMs)) {
      __builtin_trap();
    }
  }
  (void)MatchApiPattern(fields[2], fields[6]);
  (void)ParseHttpDate(input);
  if (std::optional<int64_t> value = ParseDecimal(input); value && (*value < 0 || *value > kDecimalCeiling)) {
    __builtin_trap();
  }
  return 0;
}
