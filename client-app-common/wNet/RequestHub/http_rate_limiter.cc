/*
 * Counts requests per masked URL and holds refused ones in a list ordered by first refusal. Check
 * either lets a request pass or puts it in delayed_; TakeDueRequests later moves the ones that
 * waited long enough to the caller and remembers them in handed_out_, so that a redispatched Check
 * can put a refused one back at its old place. Requests that pass Check are also run through the
 * rules registered under the same masked key, whose counters are shared between policies by rule
 * values. Init has to run first, since it adds the default rule.
 */
#include "wNet/RequestHub/http_rate_limiter.h"

#include <algorithm>
#include <set>

#include "veklib/a2bt.h"
#include "veklib/clock.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {
namespace {

using QV_webservice::httprequest::IHttpRequest;

constexpr const char* kDefaultLimiterName = "requesthub_default_limiter";
constexpr const char* kApmDelegate = "apm_delegate";
// Strategy types: 5 is the one consulted; 6 is configured beside it and never asked.
constexpr int32_t kStrategyChecked = 5;
constexpr int32_t kStrategyUnchecked = 6;
// The default rule: 10 requests per 1000 ms per masked URL.
constexpr int32_t kDefaultCount = 10;
constexpr int64_t kDefaultWindowMs = 1000;
constexpr int64_t kDefaultExtra = 1000;
// The fourth value of a named policy's strategy.
constexpr int64_t kNamedPolicyExtra = 2000;
// A delayed request is due after waiting longer than this.
constexpr int64_t kDelayDueMicros = 1'000'000;
// Most requests one TakeDueRequests hands out.
constexpr size_t kMaxTakenPerRound = 10;
// Key of the alert label naming the policy.
constexpr const char* kPolicyNameLabel = "policyName";

std::string MaskedKey(const std::string& text) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(text) : text;
}

// The masked URL, as MaskedKey makes it; the request keeps it made.
std::string_view RequestKey(IHttpRequest* request) { return request->MaskedUrlForLog().view(); }

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::A2BT<65001, wchar_t, char>(text).str(); }

}  // namespace

void wHttpRateLimiter::AlertPolicyHandler::OnAlert(RateLimitFramework::AlertData& data) {
  data[kPolicyNameLabel] = policy_name_;
  ++alert_count_;
  last_alert_ = data;
}

wHttpRateLimiter::wHttpRateLimiter()
    : counter_(std::make_unique<RateLimitFramework::CounterRateLimit>()), handler_(kDefaultLimiterName) {}

wHttpRateLimiter::~wHttpRateLimiter() = default;

void wHttpRateLimiter::Init() {
  // A fresh counter each time, so a second Init does not stack a second copy of each rule.
  counter_ = std::make_unique<RateLimitFramework::CounterRateLimit>();
  (void)counter_->addStrategy({kStrategyChecked, kDefaultCount, kDefaultWindowMs, kDefaultExtra}, &collector_,
                              &handler_);
  (void)counter_->addStrategy({kStrategyUnchecked, kDefaultCount, kDefaultWindowMs, kDefaultExtra}, &collector_,
                              &handler_);
  counter_->addDelegate({kApmDelegate});
}

// A request still in delayed_ must not be checked again: no search for it is made there, so a
// second refusal would queue it twice.
bool wHttpRateLimiter::Check(IHttpRequest* request, bool redispatched) {
  if (request == nullptr) return false;
  const std::string key(RequestKey(request));
  auto handed = handed_out_.find(request);
  if (counter_->checkLimit(kStrategyChecked, key)) {
    if (handed != handed_out_.end()) handed_out_.erase(handed);
    CheckNamedPolicies(key);
    return true;
  }
  Delayed entry{request, Vek::clock::MonotonicMicros(), 0};
  if (handed != handed_out_.end()) {
    if (redispatched) entry = handed->second;
    handed_out_.erase(handed);
  }
  // Place 0 marks an entry that was not restored; numbering from 1 keeps the two cases apart.
  if (entry.place == 0) entry.place = ++last_place_;
  // Keeps delayed_ sorted by place: with 3, 6 and 8 queued, a restored 5 goes in before 6, while a
  // new request has the highest number and lands at the end.
  auto place = std::upper_bound(delayed_.begin(), delayed_.end(), entry.place,
                                [](uint64_t value, const Delayed& d) { return value < d.place; });
  delayed_.insert(place, entry);
  WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(HubLimiterEvent_Refused);
  return false;
}

bool wHttpRateLimiter::CheckOnly(IHttpRequest* request) {
  if (request == nullptr) return false;
  const bool allowed = counter_->checkLimit(kStrategyChecked, RequestKey(request));
  if (!allowed) WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(HubLimiterEvent_Refused);
  return allowed;
}

void wHttpRateLimiter::ClearDelayed() {
  delayed_.clear();
  handed_out_.clear();
}

int wHttpRateLimiter::TakeDueRequests(std::vector<IHttpRequest*>& out) {
  // Just one round is remembered, so a request handed out earlier must come back through Check
  // before the next call, or it loses its old place.
  handed_out_.clear();
  const int64_t now = Vek::clock::MonotonicMicros();
  std::vector<Delayed> kept;
  kept.reserve(delayed_.size());
  size_t taken = 0;
  for (const Delayed& entry : delayed_) {
    const int64_t waited = now - entry.refused_at_us;
    // The comparison is strict: a wait of exactly 1,000,000 us is not due yet. A negative wait
    // counts as due, so an entry with a later time stamp cannot get stuck.
    const bool due = waited > kDelayDueMicros || waited < 0;
    // With 12 due entries the first 10 leave and the other 2 stay in order for the next call.
    if (due && taken < kMaxTakenPerRound && entry.request != nullptr) {
      out.push_back(entry.request);
      handed_out_[entry.request] = entry;
      ++taken;
    } else {
      kept.push_back(entry);
    }
  }
  delayed_ = std::move(kept);
  if (taken > 0) WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(HubLimiterEvent_Redispatched);
  return 1;
}

IHttpRequest* wHttpRateLimiter::RemoveDelayedRequest(const Vek::CStringT<wchar_t>& id) {
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
    if (it->request == nullptr || it->request->GetRequestID() != id) continue;
    IHttpRequest* request = it->request;
    delayed_.erase(it);
    return request;
  }
  return nullptr;
}

void wHttpRateLimiter::TakeAllDelayed(std::vector<IHttpRequest*>& out) {
  for (const Delayed& entry : delayed_) {
    if (entry.request != nullptr) out.push_back(entry.request);
  }
  delayed_.clear();
  handed_out_.clear();
}

void wHttpRateLimiter::CheckNamedPolicies(const std::string& key) {
  auto found = named_policies_.find(key);
  if (found == named_policies_.end()) return;
  // Sorted on a copy, so the registered order stays. Smaller counts come first, then shorter
  // windows: 5 per 1000 ms, 5 per 60000 ms, 20 per 1000 ms. The loop below stops at the first rule
  // that refuses, so if 5 per 1000 ms refuses, the other two are not asked about this request.
  std::vector<RuleRecord> records = found->second;
  std::stable_sort(records.begin(), records.end(), [](const RuleRecord& a, const RuleRecord& b) {
    return std::tie(a.count, a.window_ms) < std::tie(b.count, b.window_ms);
  });
  for (const RuleRecord& record : records) {
    if (record.counter == nullptr) continue;
    // The handler belongs to a counter that several policies may share, so the name must be set
    // right before each check, or an alert could carry the name of the policy that checked last.
    record.counter->handler.SetPolicyName(record.policy_name);
    // The answer only raises an alert; a named policy never holds the request.
    if (!record.counter->counter.checkLimit(kStrategyChecked, key)) break;
  }
}

void wHttpRateLimiter::AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) {
  for (const wRequestRatelimitPolicy& policy : policies) {
    if (policy.name.IsEmpty() || policy.rules.empty()) continue;
    const std::string name = Utf8(policy.name);
    // Masking the name gives the same kind of key that Check takes from a request, so a policy
    // applies only to requests whose masked URL equals its masked name.
    std::vector<RuleRecord>& records = named_policies_[MaskedKey(name)];
    for (const wRequestRatelimitPolicy::Rule& rule : policy.rules) {
      if (rule.count <= 0 || rule.window_ms <= 0) continue;
      const bool present = std::any_of(records.begin(), records.end(), [&](const RuleRecord& r) {
        return r.count == rule.count && r.window_ms == rule.window_ms && r.flag1 == rule.flag1 && r.flag2 == rule.flag2;
      });
      if (present) continue;
      const RuleKey rule_key{rule.count, rule.window_ms, rule.flag1, rule.flag2};
      std::shared_ptr<SharedCounter>& shared = shared_counters_[rule_key];
      if (shared == nullptr) {
        shared = std::make_shared<SharedCounter>();
        if (!shared->counter.addStrategy({kStrategyChecked, rule.count, rule.window_ms, kNamedPolicyExtra},
                                         &shared->collector, &shared->handler)) {
          // The slot must be erased when addStrategy fails: it already holds a counter, and a
          // later policy with the same rule would reuse it without a strategy.
          shared_counters_.erase(rule_key);
          continue;
        }
        if (rule.flag1 != 0) shared->counter.addDelegate({kApmDelegate});
      }
      records.push_back(RuleRecord{name, rule.count, rule.window_ms, rule.flag1, rule.flag2, shared});
    }
  }
  // A policy whose every rule was dropped leaves no empty entry behind.
  for (auto it = named_policies_.begin(); it != named_policies_.end();) {
    it = it->second.empty() ? named_policies_.erase(it) : std::next(it);
  }
}

void wHttpRateLimiter::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  if (name.IsEmpty()) return;
  const std::string utf8 = Utf8(name);
  // Goes through the whole map and compares unmasked names, because policies whose names mask
  // alike share one list and only the named one's rules may go.
  for (auto it = named_policies_.begin(); it != named_policies_.end();) {
    std::vector<RuleRecord>& records = it->second;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const RuleRecord& r) { return r.policy_name == utf8; }),
                  records.end());
    it = records.empty() ? named_policies_.erase(it) : std::next(it);
  }
  // Counters are dropped after the records, once no remaining policy uses them; a pointer obtained
  // from FindSharedCounter keeps its counter alive beyond that.
  std::set<const SharedCounter*> used;
  for (const auto& [key, records] : named_policies_) {
    for (const RuleRecord& record : records) used.insert(record.counter.get());
  }
  for (auto it = shared_counters_.begin(); it != shared_counters_.end();) {
    it = used.count(it->second.get()) != 0 ? std::next(it) : shared_counters_.erase(it);
  }
}

size_t wHttpRateLimiter::PolicyRuleCount(const Vek::CStringT<wchar_t>& name) const {
  auto found = named_policies_.find(MaskedKey(Utf8(name)));
  return found == named_policies_.end() ? 0 : found->second.size();
}

std::shared_ptr<wHttpRateLimiter::SharedCounter> wHttpRateLimiter::FindSharedCounter(
    const wRequestRatelimitPolicy::Rule& rule) const {
  auto found = shared_counters_.find(RuleKey{rule.count, rule.window_ms, rule.flag1, rule.flag2});
  return found == shared_counters_.end() ? nullptr : found->second;
}

}  // namespace wNet
