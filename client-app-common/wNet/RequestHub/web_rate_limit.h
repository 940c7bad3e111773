// The process-wide web rate-limit service and its test hook, as far as the module object hands
// them to the host: each is created on first use and lives for the rest of the process, so a face
// the host holds never dangles. Their operations belong to the rate-limiting service that grows here.
//
// Threads: the getters may be called from any thread; both answer the same object every time.
#pragma once

namespace wNet::ratelimit {

// "com.vorl.module.wNet.WebRateLimit".
class IWebRateLimit {
 public:
  virtual ~IWebRateLimit() = default;
};

// "com.vorl.module.wNet.RateLimitTestHook".
class IRateLimitTestHook {
 public:
  virtual ~IRateLimitTestHook() = default;
};

IWebRateLimit* GetWebRateLimit();
IRateLimitTestHook* GetRateLimitTestHook();

}  // namespace wNet::ratelimit
