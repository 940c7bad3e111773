// `wHttpRateLimiter`: the request hub's own limiter ("requesthub_default_limiter"). It counts
// requests per masked URL (at most 10 per 1000 ms each) and parks refused ones in its delay queue,
// from which the scheduler takes them again once they have waited more than 1000 ms. Named policies
// registered by the host only raise alerts through the rate-limit framework; they never hold a
// request.
//
// Threads: one thread only, the scheduler's ("main.thread.runner"); the delay queue and the policy
// maps take no lock. The limiter holds refused requests without owning them: whoever takes one out
// (TakeDueRequests, RemoveDelayedRequest) is responsible for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/ratelimit/rate_limit_framework.h"
#include "wNet/RequestHub/request_ratelimit_policy.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

class wHttpRateLimiter {
 public:
  // Labels each alert with the policy it belongs to ("policyName").
  class AlertPolicyHandler : public RateLimitFramework::IRateLimitHandler {
   public:
    explicit AlertPolicyHandler(std::string policy_name) : policy_name_(std::move(policy_name)) {}
    void OnAlert(RateLimitFramework::AlertData& data) override;
    void SetPolicyName(const std::string& name) { policy_name_ = name; }
    const std::string& PolicyName() const { return policy_name_; }
    // Alerts seen so far and the data of the last one.
    uint64_t AlertCount() const { return alert_count_; }
    const RateLimitFramework::AlertData& LastAlert() const { return last_alert_; }

   private:
    std::string policy_name_;
    uint64_t alert_count_ = 0;
    RateLimitFramework::AlertData last_alert_;
  };

  // The counter of one distinct rule, shared by every policy that uses that rule.
  struct SharedCounter {
    SharedCounter() : handler(std::string()) {}
    RateLimitFramework::CounterRateLimit counter;
    RateLimitFramework::DataCollector collector;
    AlertPolicyHandler handler;
  };

  wHttpRateLimiter();
  virtual ~wHttpRateLimiter();
  wHttpRateLimiter(const wHttpRateLimiter&) = delete;
  wHttpRateLimiter& operator=(const wHttpRateLimiter&) = delete;

  // True when the request may go now (then the named policies count it too); false when refused,
  // the request then waits in the delay queue: at the back, or, for a request the last
  // TakeDueRequests handed out (`redispatched`), back at its old place with its first refusal
  // time, so steady load cannot starve the oldest.
  virtual bool Check(QV_webservice::httprequest::IHttpRequest* request, bool redispatched = false);
  // The default check alone; nothing is queued.
  virtual bool CheckOnly(QV_webservice::httprequest::IHttpRequest* request);
  // Empties the delay queue without completing its requests.
  virtual void ClearDelayed();

  // Configures the default counter; again on every call (a fresh counter each time).
  void Init();
  // Moves up to 10 due requests (waited more than 1000 ms, or refused "in the future") to `out` in
  // queue order; the rest keep their places. Answers 1.
  int TakeDueRequests(std::vector<QV_webservice::httprequest::IHttpRequest*>& out);
  // Takes the first queued request whose id equals `id`; null when none.
  QV_webservice::httprequest::IHttpRequest* RemoveDelayedRequest(const Vek::CStringT<wchar_t>& id);
  // Moves every queued request to `out` in queue order (shutdown: the caller completes them).
  void TakeAllDelayed(std::vector<QV_webservice::httprequest::IHttpRequest*>& out);
  void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies);
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name);

  // Inspection for the scheduler and tests.
  size_t DelayedCount() const { return delayed_.size(); }
  // Rule records of the policy registered under `name` (empty when none).
  size_t PolicyRuleCount(const Vek::CStringT<wchar_t>& name) const;
  size_t SharedCounterCount() const { return shared_counters_.size(); }
  // The shared counter of `rule`, or null when no registered policy uses it.
  std::shared_ptr<SharedCounter> FindSharedCounter(const wRequestRatelimitPolicy::Rule& rule) const;

 private:
  struct Delayed {
    QV_webservice::httprequest::IHttpRequest* request = nullptr;
    int64_t refused_at_us = 0;  // platform monotonic clock
    uint64_t place = 0;         // order of first refusal, from 1
  };
  struct RuleRecord {
    std::string policy_name;  // UTF-8, unmasked
    int32_t count = 0;
    int32_t window_ms = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    std::shared_ptr<SharedCounter> counter;
  };
  using RuleKey = std::tuple<int32_t, int32_t, uint8_t, uint8_t>;

  void CheckNamedPolicies(const std::string& key);

  std::unique_ptr<RateLimitFramework::CounterRateLimit> counter_;
  std::vector<Delayed> delayed_;
  RateLimitFramework::DataCollector collector_;
  AlertPolicyHandler handler_;
  std::unordered_map<std::string, std::vector<RuleRecord>> named_policies_;
  std::map<RuleKey, std::shared_ptr<SharedCounter>> shared_counters_;
  // What the last TakeDueRequests handed out, by request, to restore a place on a new refusal.
  std::unordered_map<QV_webservice::httprequest::IHttpRequest*, Delayed> handed_out_;
  uint64_t last_place_ = 0;
};

}  // namespace wNet
