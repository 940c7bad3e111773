/*
 * Turns a rate-limit verdict into the error code and the reject text of a blocked request. Both
 * methods act only when `blocked` is exactly 1, and both treat a reason they do not know as the
 * quota.
 */
#include "wNet/RequestHub/rate_limit_decision.h"

#include <string>

namespace wNet {

int RateLimitDecision::ToErrorCode() const {
  if (blocked != 1) return 0;
  if (reason == RateLimitReason_RetryWaiting) return kRateLimitErrorRetryWaiting;
  if (reason == RateLimitReason_ServerRateLimited) return kRateLimitErrorServerLimited;
  return kRateLimitErrorQuota;
}

Vek::CStringT<char> RateLimitDecision::ToRejectText() const {
  if (blocked != 1) return Vek::CStringT<char>();
  std::string text = "type=server;reason=";
  text += reason == RateLimitReason_RetryWaiting        ? "retrywaiting"
          : reason == RateLimitReason_ServerRateLimited ? "serverratelimited"
                                                        : "quota";
  text += ";retry_after_ms=" + std::to_string(retry_after_ms);
  // Left out whole when there is no policy, so the text never ends in an empty "policy=".
  if (!policy.IsEmpty()) text += ";policy=" + policy.str();
  return Vek::CStringT<char>(std::move(text));
}

}  // namespace wNet
