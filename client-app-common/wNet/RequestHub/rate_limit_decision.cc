#include "wNet/RequestHub/rate_limit_decision.h"

#include <string>

namespace wNet {

Vek::CStringT<char> RateLimitDecision::ToText() const {
  if (blocked != 1) return Vek::CStringT<char>();
  std::string text = "type=server;reason=";
  text += reason == RateLimitReason_RetryWaiting        ? "retrywaiting"
          : reason == RateLimitReason_ServerRateLimited ? "serverratelimited"
                                                        : "quota";
  text += ";retry_after_ms=" + std::to_string(retry_after_ms);
  if (!policy.IsEmpty()) text += ";policy=" + policy.str();
  return Vek::CStringT<char>(std::move(text));
}

}  // namespace wNet
