// What the request scheduler uses of the hub limiter, of server-driven limiting and of the hub's
// telemetry: `wRequestRatelimitPolicy`, `wHubLimiterStandIn` (the default counting rule and the
// delay queue) and the free functions of `wNet::hub_seam`.
//
// The limiter counts requests per masked URL on the platform clock and holds refused requests in
// refusal order. A re-dispatched request refused again goes back to its old place with its first
// refusal time, so steady load cannot starve the oldest.
//
// Threads: wHubLimiterStandIn belongs to the scheduler's thread ("main.thread.runner"); the free
// functions and the lane-switch record are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

// A named policy the host registers through the runner: rules that only raise alerts.
struct wRequestRatelimitPolicy {
  struct Rule {
    int32_t count = 0;
    int32_t window_ms = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
  };
  Vek::CStringT<wchar_t> name;
  std::vector<Rule> rules;
};

class wHubLimiterStandIn {
 public:
  // The default rule: this many requests per key within the window.
  static constexpr int kDefaultCount = 10;
  static constexpr int64_t kDefaultWindowMs = 1000;
  // A held request is due after this wait.
  static constexpr int64_t kDelayMs = 1000;
  // Requests taken by one re-dispatch.
  static constexpr size_t kMaxTakenPerRun = 10;

  void Init() {}
  // True when allowed (and counted). Refused: held in the delay queue; with `redispatched` at the
  // place and with the refusal time it had when TakeDueRequests handed it out.
  bool Check(QV_webservice::httprequest::IHttpRequest* request, bool redispatched);
  bool CheckOnly(QV_webservice::httprequest::IHttpRequest* request);
  // Up to kMaxTakenPerRun due requests in queue order; answers 1.
  int TakeDueRequests(std::vector<QV_webservice::httprequest::IHttpRequest*>& out);
  // The first held request with that id, taken out; null when none.
  QV_webservice::httprequest::IHttpRequest* RemoveDelayedRequest(const Vek::CStringT<wchar_t>& id);
  void TakeAllDelayed(std::vector<QV_webservice::httprequest::IHttpRequest*>& out);
  size_t DelayedCount() const { return delayed_.size(); }
  void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies);
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name);
  size_t PolicyCount() const { return policies_.size(); }

 private:
  struct Entry {
    QV_webservice::httprequest::IHttpRequest* request = nullptr;
    Vek::Time refused;
    uint64_t order = 0;  // first refusal order: a re-held request keeps its place
  };
  bool Count(const std::string& key);

  std::map<std::string, std::deque<Vek::Time>> windows_;
  std::vector<Entry> delayed_;
  // Requests handed out by the last TakeDueRequests, with their entries, until checked again.
  std::vector<Entry> taken_;
  uint64_t next_order_ = 0;
  std::map<std::string, std::vector<wRequestRatelimitPolicy::Rule>> policies_;
};

namespace hub_seam {

// Server limiting before a non-urgent request goes to a lane: true when blocked, with the decision
// stored on the request (it is not completed here).
bool CheckL3RateLimit(QV_webservice::httprequest::IHttpRequest* request);
// Feeds a finished request's rate-limit headers back.
void OnRateLimitedResponse(QV_webservice::httprequest::IHttpRequest* request);

// Lane-switch kinds.
inline constexpr int kLaneSwitchMovedQueue = 1;  // a health event moved a frozen lane's queue
inline constexpr int kLaneSwitchRouted = 2;      // one request was routed around a frozen lane

struct LaneSwitchReport {
  int kind = 0;
  int64_t count = 0;
  std::string from;
  std::string to;
  int last = 0;
};
void ReportLaneSwitch(int kind, int64_t count, const std::string& from, const std::string& to, int last);
std::vector<LaneSwitchReport> LaneSwitchReportsForTesting();
void ClearLaneSwitchReportsForTesting();

}  // namespace hub_seam

}  // namespace wNet
