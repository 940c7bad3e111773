#include "wNet/RequestHub/ratelimit/server_rate_limit.h"

#include <curl/curl.h>

#include <limits>
#include <tuple>

#include "ambit/log.h"
#include "host/module_registry.h"
#include "veklib/a2bt.h"
#include "veklib/clock.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"
#include "wNet/Telemetry/RateLimitTelemetryAggregator.h"
#include "wNet/client/client_faces.h"
#include "wNet/request/http_request.h"

namespace wNet::ratelimit {
namespace {

using QV_webservice::httprequest::IHttpRequest;

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kMicrosPerSecond = 1'000'000;
// The longest remaining retry a lookup reports: one day.
constexpr int64_t kMaxRemainingRetryMs = 86'400'000;
constexpr const char* kModuleWNet = "com.vorl.module.wNet";
constexpr const char* kHeaderVersion = "qx-ratelimit-version";
constexpr int32_t kStatusTooManyRequests = 429;
// Ranks of a matching entry: lower wins.
constexpr int kRankPattern = 0;
constexpr int kRankPath = 1;
constexpr int kRankHost = 2;

std::atomic<int32_t> g_reject_count{0};
std::atomic<int32_t> g_last_reject_error{0};

int64_t SaturatedAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

int64_t MillisToNanos(int64_t ms) {
  if (ms > std::numeric_limits<int64_t>::max() / kNanosPerMilli) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min() / kNanosPerMilli) return std::numeric_limits<int64_t>::min();
  return ms * kNanosPerMilli;
}

// The entry's rank for a request to `path` on `host`, or -1 when it does not match.
int MatchRank(const RateLimitKey& key, const std::string& path, const std::string& host) {
  if (key.host != host) return -1;
  if (key.kind == RateLimitScope_Host) return kRankHost;
  if (key.kind != RateLimitScope_Api) return -1;
  if (!key.apiPattern.empty()) return MatchApiPattern(key.apiPattern, path) ? kRankPattern : -1;
  return key.path == path ? kRankPath : -1;
}

// The rate-limit headers of the request's last response. A request that keeps its response head
// gives all of it; one that keeps none (its owner never asked for headers) still has libcurl's own
// store of the last response, from which only the rate-limit headers are read. False when the
// response carries no usable "qx-ratelimit-version".
bool ReadRateLimitHeaders(IHttpRequest* request, HeaderMap& headers) {
  Vek::CStringT<char> version;
  if (request->GetResponseHead(Vek::CStringT<char>(kHeaderVersion), version) != 0) {
    if (Trim(version.view()).empty()) return false;
    request->GetAllResponseHead(headers);
    return true;
  }
  CURL* easy = request->GetEasyHandle();
  if (easy == nullptr) return false;
  for (std::string_view name : RateLimitHeaderNames()) {
    const std::string text(name);
    curl_header* header = nullptr;
    // The first of its name in the last response (after redirects).
    if (curl_easy_header(easy, text.c_str(), 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header != nullptr &&
        header->value != nullptr) {
      headers.emplace(text, header->value);
    }
  }
  const std::string* found = FindHeaderCaseInsensitive(headers, kHeaderVersion);
  return found != nullptr && !Trim(*found).empty();
}

wNet::IUrlRequestUtil* GetUrlRequestUtilService() {
  Vek::IVekMessageQueueClient* module = Vek::VekMQ_GetService()->GetModule(kModuleWNet);
  if (module == nullptr) return nullptr;
  return static_cast<wNet::IUrlRequestUtil*>(module->GetInterface(wNet::kRequestUtilClassId));
}

}  // namespace

bool RateLimitKey::operator<(const RateLimitKey& other) const {
  return std::tie(kind, host, path, apiPattern) < std::tie(other.kind, other.host, other.path, other.apiPattern);
}

bool RateLimitKey::operator==(const RateLimitKey& other) const {
  return std::tie(kind, host, path, apiPattern) == std::tie(other.kind, other.host, other.path, other.apiPattern);
}

bool KeyFromParsed(const ParsedRateLimitResponse& parsed, RateLimitKey& key) {
  key = RateLimitKey();
  key.host = parsed.host;
  if (parsed.scope == RateLimitScope_Api) {
    key.kind = RateLimitScope_Api;
    if (!parsed.apiPattern.empty()) {
      key.apiPattern = parsed.apiPattern;
    } else {
      key.path = parsed.path;
    }
    return true;
  }
  if (parsed.scope == RateLimitScope_Host && !parsed.host.empty()) {
    key.kind = RateLimitScope_Host;
    return true;
  }
  return false;
}

void ReleaseContexts(std::vector<RateLimitFramework::IRateLimitContext*>& contexts) {
  for (RateLimitFramework::IRateLimitContext* context : contexts) {
    if (context != nullptr) context->decrement();
  }
  contexts.clear();
}

ServerRateLimitRegistry& ServerRateLimitRegistry::Instance() {
  // Never destroyed: other threads may still look up while the process ends.
  static ServerRateLimitRegistry* const registry = new ServerRateLimitRegistry;
  return *registry;
}

ServerRateLimitRegistry::~ServerRateLimitRegistry() { Clear(); }

ServerRateLimitRegistry::Entry& ServerRateLimitRegistry::EntryFor(const RateLimitKey& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxRegistryEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.touched < oldest->second.touched) oldest = it;
      }
      for (auto& [name, context] : oldest->second.contexts) context.context->decrement();
      entries_.erase(oldest);
    }
    found = entries_.emplace(key, Entry()).first;
  }
  found->second.touched = next_touch_++;
  return found->second;
}

void ServerRateLimitRegistry::UpdateContexts(Entry& entry, const ParsedRateLimitResponse& parsed, int64_t now_ns) {
  for (const RateLimitFramework::RateLimitConfig& config : parsed.policies) {
    RateLimitFramework::IRateLimitContext* created = RateLimitFramework::CreateRateLimitContext(config);
    if (created == nullptr) continue;
    auto existing = entry.contexts.find(config.policy_name);
    if (existing != entry.contexts.end()) {
      existing->second.context->decrement();
      entry.contexts.erase(existing);
    } else if (entry.contexts.size() >= kMaxContextsPerEntry) {
      auto oldest = entry.contexts.begin();
      for (auto it = entry.contexts.begin(); it != entry.contexts.end(); ++it) {
        if (it->second.created_ns < oldest->second.created_ns) oldest = it;
      }
      oldest->second.context->decrement();
      entry.contexts.erase(oldest);
    }
    // The created context's one reference is the registry's.
    entry.contexts[config.policy_name] = Context{created, now_ns, SaturatedAdd(now_ns, kContextLifetimeNs)};
  }
}

void ServerRateLimitRegistry::Update(const ParsedRateLimitResponse& parsed, int64_t now_ns) {
  RateLimitKey key;
  if (!KeyFromParsed(parsed, key)) return;
  std::lock_guard guard(lock_);
  if (parsed.is429 != 0) {
    Entry& entry = EntryFor(key);
    entry.retry_pending = true;
    entry.set_ns = now_ns;
    entry.retry_after_ms = parsed.retryAfter.milliseconds;
    entry.retry_at_ns = SaturatedAdd(now_ns, MillisToNanos(parsed.retryAfter.milliseconds));
    entry.source = parsed.retryAfter.source;
    UpdateContexts(entry, parsed, now_ns);
  } else if (parsed.hasLimitInfo != 0 && !parsed.policies.empty()) {
    UpdateContexts(EntryFor(key), parsed, now_ns);
  }
}

namespace {

// Milliseconds of the entry's retry still to wait at `now_ns`; 0 when run out.
int64_t RemainingRetryMs(int64_t set_ns, int64_t retry_at_ns, int64_t retry_after_ms, int64_t now_ns) {
  if (now_ns < set_ns) return 0;
  const int64_t remaining = (retry_at_ns - now_ns) / kNanosPerMilli;
  if (remaining <= 0) return 0;
  return std::min({remaining, retry_after_ms, kMaxRemainingRetryMs});
}

}  // namespace

void ServerRateLimitRegistry::Purge(int64_t now_ns) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    for (auto c = entry.contexts.begin(); c != entry.contexts.end();) {
      if (c->second.expires_ns > now_ns) {
        ++c;
        continue;
      }
      c->second.context->decrement();
      c = entry.contexts.erase(c);
    }
    it = (!entry.retry_pending && entry.contexts.empty()) ? entries_.erase(it) : std::next(it);
  }
}

ServerRateLimitRegistry::LookupResult ServerRateLimitRegistry::Lookup(const std::string& path, const std::string& host,
                                                                      int64_t now_ns) {
  LookupResult result;
  std::lock_guard guard(lock_);
  Purge(now_ns);
  int matched_rank = std::numeric_limits<int>::max();
  int retry_rank = std::numeric_limits<int>::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const RateLimitKey& key = it->first;
    Entry& entry = it->second;
    const int rank = MatchRank(key, path, host);
    if (rank < 0) {
      ++it;
      continue;
    }
    if (rank < matched_rank) {
      matched_rank = rank;
      result.matched = true;
      result.matched_key = key;
    }
    if (entry.retry_pending) {
      const int64_t remaining = RemainingRetryMs(entry.set_ns, entry.retry_at_ns, entry.retry_after_ms, now_ns);
      if (remaining == 0) {
        entry.retry_pending = false;
      } else if (rank < retry_rank) {
        retry_rank = rank;
        result.has_retry = true;
        result.retry_key = key;
        result.retry_ms = remaining;
      }
    }
    for (auto& [name, context] : entry.contexts) {
      context.context->increment();
      result.contexts.push_back(context.context);
    }
    it = (!entry.retry_pending && entry.contexts.empty()) ? entries_.erase(it) : std::next(it);
  }
  return result;
}

std::vector<RateLimitFramework::IRateLimitContext*> ServerRateLimitRegistry::GetContexts(const RateLimitKey& key) {
  std::vector<RateLimitFramework::IRateLimitContext*> contexts;
  std::lock_guard guard(lock_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return contexts;
  for (auto& [name, context] : found->second.contexts) {
    context.context->increment();
    contexts.push_back(context.context);
  }
  return contexts;
}

void ServerRateLimitRegistry::Clear() {
  std::lock_guard guard(lock_);
  for (auto& [key, entry] : entries_) {
    for (auto& [name, context] : entry.contexts) context.context->decrement();
  }
  entries_.clear();
}

size_t ServerRateLimitRegistry::EntryCount() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

int64_t MonotonicNowNs() {
  const int64_t us = Vek::clock::MonotonicMicros();
  return us > std::numeric_limits<int64_t>::max() / kNanosPerMicro ? std::numeric_limits<int64_t>::max()
                                                                   : us * kNanosPerMicro;
}

int64_t WallNowSeconds() { return Vek::clock::WallMicros() / kMicrosPerSecond; }

bool SplitRequestUrl(const std::string& url, std::string& host, std::string& api_path) {
  wNet::IUrlRequestUtil* util = GetUrlRequestUtilService();
  if (util == nullptr) return false;
  Vek::CStringT<char> scheme, host_text, path, query;
  if (util->ParseUrlComponents(Vek::CStringT<char>(url), scheme, host_text, path, query) == 0) return false;
  host = host_text.str();
  api_path = "/" + path.str();
  return true;
}

void ApplyRateLimitResponse(ParsedRateLimitResponse& parsed, const ServerRateLimitResponse& response,
                            int64_t now_ns, int64_t wall_now_s) {
  parsed = ParseRateLimitResponse(response, wall_now_s);
  if (parsed.is429 != 0) {
    RecordRateLimitBlock();
    const std::string key = parsed.scope == RateLimitScope_Api && !parsed.host.empty()
                                ? MakeAggregatorKey(parsed.host, parsed.apiPattern.empty() ? parsed.path : parsed.apiPattern)
                                : std::string();
    RateLimitTopNTrackingAggregator::GetInstance().RecordHit(key);
  }
  ServerRateLimitRegistry::Instance().Update(parsed, now_ns);
}

void EvaluateServerRateLimit(const std::string& path, const std::string& host, int64_t now_ns,
                             RateLimitDecision& decision, RateLimitKey& matched_key) {
  decision = RateLimitDecision();
  ServerRateLimitRegistry::LookupResult found = ServerRateLimitRegistry::Instance().Lookup(path, host, now_ns);
  if (found.has_retry) {
    decision.blocked = 1;
    decision.reason = RateLimitReason_RetryWaiting;
    decision.retry_after_ms = found.retry_ms;
    matched_key = found.retry_key;
  } else if (!found.contexts.empty()) {
    // The executor runs with no registry lock held; the lookup's references keep the contexts.
    const RateLimitFramework::RateLimitDecision verdict = RateLimitFramework::GetAllPassExecutor()->Execute(found.contexts);
    if (verdict.blocked) {
      decision.blocked = 1;
      decision.reason = verdict.reason;
      decision.policy = Vek::CStringT<char>(verdict.policy);
      decision.retry_after_ms = verdict.retry_after_ms;
      decision.retry_at_ns = verdict.retry_at_ns;
      matched_key = found.matched_key;
    }
  }
  ReleaseContexts(found.contexts);
}

bool CheckServerRateLimit(const std::string& url, RateLimitDecision& decision, std::string& host,
                          std::string& api_path) {
  decision = RateLimitDecision();
  (void)RecordRateLimitCheck();
  if (!IsServerRateLimitEnabled()) return false;
  if (!SplitRequestUrl(url, host, api_path)) return false;
  RateLimitKey matched;
  EvaluateServerRateLimit(api_path, host, MonotonicNowNs(), decision, matched);
  if (decision.blocked != 1) return false;
  if (decision.reason != RateLimitReason_RetryWaiting) {
    RecordRateLimitBlock();
  } else if (IsServerRateLimitEnabled()) {
    (void)SendRateLimitAggregateEvent(RateLimitAggregate_RetryWaiting);
  }
  RateLimitTopNTrackingAggregator::GetInstance().RecordHit(MakeAggregatorKeyFromRateLimitKey(matched));
  return true;
}

bool CheckL3RateLimit(IHttpRequest* request) {
  if (request == nullptr) {
    (void)RecordRateLimitCheck();
    return false;
  }
  RateLimitDecision decision;
  std::string host;
  std::string api_path;
  if (!CheckServerRateLimit(request->GetUrl().str(), decision, host, api_path)) return false;
  request->SetRateLimitDecision(decision);
  const int error_code = decision.ToErrorCode();
  g_reject_count.fetch_add(1, std::memory_order_relaxed);
  g_last_reject_error.store(error_code, std::memory_order_relaxed);
  const std::string request_id = Vek::A2BT<65001, wchar_t, char>(request->GetRequestID()).str();
  WLOG(3, "2SuokRwKq4O",
       << "[wHttpRequestScheduler] L3 ratelimit reject requestid=" << request_id << " host=" << TruncateForLog(host)
       << " api=" << TruncateForLog(api_path) << " reason=" << decision.reason << " retry_after_ms="
       << decision.retry_after_ms << " vorl_error=" << error_code << " priority=" << request->GetPriority());
  return true;
}

void OnRateLimitedResponse(IHttpRequest* request) {
  if (request == nullptr || request->GetRateLimitDecision().blocked == 1 || !IsServerRateLimitEnabled()) return;
  std::string host;
  std::string api_path;
  if (!SplitRequestUrl(request->GetUrl().str(), host, api_path)) return;
  ServerRateLimitResponse response;
  if (!ReadRateLimitHeaders(request, response.headers)) return;
  response.status = request->GetResponseCode();
  response.path = api_path;
  response.host = host;
  ParsedRateLimitResponse parsed;
  const int64_t now_ns = MonotonicNowNs();
  ApplyRateLimitResponse(parsed, response, now_ns, WallNowSeconds());
  if (response.status != kStatusTooManyRequests) return;
  RateLimitDecision decision;
  decision.blocked = 1;
  decision.reason = RateLimitReason_ServerRateLimited;
  decision.retry_after_ms = parsed.retryAfter.milliseconds;
  decision.retry_at_ns = SaturatedAdd(now_ns, MillisToNanos(parsed.retryAfter.milliseconds));
  decision.policy = Vek::CStringT<char>(parsed.firstPolicyName);
  request->SetRateLimitDecision(decision);
}

int32_t GetL3RejectCount() { return g_reject_count.load(std::memory_order_relaxed); }
int32_t GetL3LastRejectErrorCode() { return g_last_reject_error.load(std::memory_order_relaxed); }
void ResetL3RejectStats() {
  g_reject_count.store(0, std::memory_order_relaxed);
  g_last_reject_error.store(0, std::memory_order_relaxed);
}

}  // namespace wNet::ratelimit
