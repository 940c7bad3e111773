/*
 * Limits requests by keeping, for each masked URL, the times of those it let through, and a delay
 * list of those it refused. Check counts a request or adds it to delayed_ in order of first
 * refusal; TakeDueRequests moves waiting ones out and records them in taken_, so that a
 * redispatched Check can restore their place. Named policies are stored but do not influence
 * either check. The lane switch reports beside it are kept under a lock, while the limiter itself
 * takes none.
 */
#include "wNet/RequestHub/hub_limits_seam.h"

#include <algorithm>

#include "veklib/utf8.h"
#include "wNet/request/http_request.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {

namespace {

std::string MaskedKey(QV_webservice::httprequest::IHttpRequest* request) {
  const std::string_view url = request->GetUrl().view();
  if (Vek::IVorlUrlUtils* utils = GetVorlUrlUtils()) return utils->MaskUrlForLog(url);
  return std::string(url);
}

}  // namespace

// A sliding window: each accepted request adds its time and a refused one adds nothing, so retries
// do not prolong the block. Taking a limit of 3 per 1000 ms as an example, with passes at 0, 400
// and 900, a request at 950 is refused and one at 1000 passes, because the entry at 0 is dropped
// first.
bool wHubLimiterStandIn::Count(const std::string& key) {
  const Vek::Time now = Vek::Time::Now();
  // Forget keys whose window has passed.
  for (auto it = windows_.begin(); it != windows_.end();) {
    while (!it->second.empty() && (now - it->second.front()).InMilliseconds() >= kDefaultWindowMs) it->second.pop_front();
    it = it->second.empty() ? windows_.erase(it) : std::next(it);
  }
  std::deque<Vek::Time>& window = windows_[key];
  if (window.size() >= static_cast<size_t>(kDefaultCount)) return false;
  window.push_back(now);
  return true;
}

bool wHubLimiterStandIn::Check(QV_webservice::httprequest::IHttpRequest* request, bool redispatched) {
  if (request == nullptr) return false;
  Entry entry{request, Vek::Time::Now(), next_order_};
  auto taken = std::find_if(taken_.begin(), taken_.end(), [&](const Entry& e) { return e.request == request; });
  if (taken != taken_.end()) {
    if (redispatched) entry = *taken;
    taken_.erase(taken);
  }
  if (Count(MaskedKey(request))) return true;
  // The order number is used up only here, at a first refusal; a request that passes or gets its
  // old entry back leaves it for the next one.
  if (entry.order == next_order_) ++next_order_;
  auto at = std::upper_bound(delayed_.begin(), delayed_.end(), entry.order,
                             [](uint64_t order, const Entry& e) { return order < e.order; });
  delayed_.insert(at, entry);
  return false;
}

bool wHubLimiterStandIn::CheckOnly(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return false;
  const std::string key = MaskedKey(request);
  auto it = windows_.find(key);
  if (it == windows_.end()) return true;
  const Vek::Time now = Vek::Time::Now();
  // Counts the live entries without removing old ones or adding this request, so asking does not
  // use up the limit.
  return std::count_if(it->second.begin(), it->second.end(), [&](const Vek::Time& t) {
           return (now - t).InMilliseconds() < kDefaultWindowMs;
         }) < kDefaultCount;
}

int wHubLimiterStandIn::TakeDueRequests(std::vector<QV_webservice::httprequest::IHttpRequest*>& out) {
  const Vek::Time now = Vek::Time::Now();
  std::vector<Entry> kept;
  taken_.clear();
  for (const Entry& e : delayed_) {
    const int64_t waited = (now - e.refused).InMilliseconds();
    const bool due = waited > kDelayMs || waited < 0;
    // The size of taken_ is the cap for this run, and its entries serve the next Check; requests
    // beyond the cap stay queued in order.
    if (due && e.request != nullptr && taken_.size() < kMaxTakenPerRun) {
      out.push_back(e.request);
      taken_.push_back(e);
    } else {
      kept.push_back(e);
    }
  }
  delayed_.swap(kept);
  return 1;
}

QV_webservice::httprequest::IHttpRequest* wHubLimiterStandIn::RemoveDelayedRequest(const Vek::CStringT<wchar_t>& id) {
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
    if (it->request == nullptr || it->request->GetRequestID() != id) continue;
    QV_webservice::httprequest::IHttpRequest* request = it->request;
    delayed_.erase(it);
    return request;
  }
  return nullptr;
}

void wHubLimiterStandIn::TakeAllDelayed(std::vector<QV_webservice::httprequest::IHttpRequest*>& out) {
  for (const Entry& e : delayed_) {
    if (e.request != nullptr) out.push_back(e.request);
  }
  delayed_.clear();
  taken_.clear();
}

void wHubLimiterStandIn::AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) {
  for (const wRequestRatelimitPolicy& policy : policies) {
    if (policy.name.IsEmpty() || policy.rules.empty()) continue;
    // Adding a name again appends to its rules, duplicates included, rather than replacing them.
    auto& rules = policies_[Vek::WideToUtf8(policy.name.view())];
    for (const auto& rule : policy.rules) {
      if (rule.count > 0 && rule.window_ms > 0) rules.push_back(rule);
    }
  }
}

void wHubLimiterStandIn::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  if (!name.IsEmpty()) policies_.erase(Vek::WideToUtf8(name.view()));
}

namespace hub_seam {

namespace {
std::mutex g_lock;
std::vector<LaneSwitchReport> g_switches;
}  // namespace

bool CheckL3RateLimit(QV_webservice::httprequest::IHttpRequest* /*request*/) { return false; }

void OnRateLimitedResponse(QV_webservice::httprequest::IHttpRequest* /*request*/) {}

void ReportLaneSwitch(int kind, int64_t count, const std::string& from, const std::string& to, int last) {
  std::lock_guard guard(g_lock);
  g_switches.push_back(LaneSwitchReport{kind, count, from, to, last});
}

std::vector<LaneSwitchReport> LaneSwitchReportsForTesting() {
  std::lock_guard guard(g_lock);
  // Returns a copy, so the caller can read it after the lock is released.
  return g_switches;
}

void ClearLaneSwitchReportsForTesting() {
  std::lock_guard guard(g_lock);
  g_switches.clear();
}

}  // namespace hub_seam

}  // namespace wNet
