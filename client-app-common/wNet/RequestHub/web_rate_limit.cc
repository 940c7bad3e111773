#include "wNet/RequestHub/web_rate_limit.h"

namespace wNet::ratelimit {
namespace {

class WebRateLimit final : public IWebRateLimit {};
class RateLimitTestHook final : public IRateLimitTestHook {};

}  // namespace

// Never destroyed: the host may hold them until the process ends.
IWebRateLimit* GetWebRateLimit() {
  static WebRateLimit* const service = new WebRateLimit;
  return service;
}

IRateLimitTestHook* GetRateLimitTestHook() {
  static RateLimitTestHook* const hook = new RateLimitTestHook;
  return hook;
}

}  // namespace wNet::ratelimit
