// `RateLimitDecision`: a rate-limit verdict copied into a request. A plain value; any thread may
// use its own copy.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

namespace wNet {

// Why a request was held back.
enum RateLimitReason : int32_t {
  RateLimitReason_Quota = 0,              // any other value: the client-side quota
  RateLimitReason_RetryWaiting = 5,       // waiting for the server's retry-after
  RateLimitReason_ServerRateLimited = 6,  // the server answered that it limits this client
};

// Error codes a blocked request reports.
inline constexpr int kRateLimitErrorServerLimited = 131;  // reason 6
inline constexpr int kRateLimitErrorRetryWaiting = 132;   // reason 5
inline constexpr int kRateLimitErrorQuota = 133;          // any other reason

struct RateLimitDecision {
  int32_t blocked = 0;       // 1 = blocked
  int32_t decision_id = -1;  // -1 when none
  int32_t reason = RateLimitReason_Quota;
  Vek::CStringT<char> policy;
  int64_t retry_after_ms = 0;
  int64_t retry_at_ns = 0;  // platform monotonic nanoseconds; 0 when not set
  int32_t word_a = 0;
  int32_t word_b = 0;

  // 0 unless blocked; else the error code of the reason (131, 132 or 133).
  int ToErrorCode() const;
  // "type=server;reason=...;retry_after_ms=...[;policy=...]", empty unless blocked.
  Vek::CStringT<char> ToRejectText() const;
  Vek::CStringT<char> ToText() const { return ToRejectText(); }
};

}  // namespace wNet
