// Telemetry of server-driven rate limiting: single counters for checks and blocks, and the
// aggregator that counts 429 hits per host-and-API key and reports the most hit keys once a period.
//
// Threads: every function may be called from any thread; the aggregator's mutex guards its table
// and is never held while telemetry is sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wNet::ratelimit {

struct RateLimitKey;

// Aggregate event kinds.
enum RateLimitAggregateKind : int {
  RateLimitAggregate_Check = 0,         // a server rate-limit check was counted
  RateLimitAggregate_Unused1 = 1,       // never sent here
  RateLimitAggregate_Block = 2,         // a block was counted
  RateLimitAggregate_RetryWaiting = 3,  // blocked because a retry-after wait is pending
  RateLimitAggregate_Unused4 = 4,       // never sent here
};

// APM counter id of an aggregate kind; 0 for an unknown kind.
int32_t AggregateEventId(int kind);

// "host/api": host lower-cased, "/" inserted when the API text does not begin with one; empty when
// the host is empty.
std::string MakeAggregatorKey(const std::string& host, const std::string& api);
// The key of an API-kind registry key with a host (pattern, else path); empty otherwise.
std::string MakeAggregatorKeyFromRateLimitKey(const RateLimitKey& key);
// First 64 characters and "..." for longer text.
std::string TruncateForLog(const std::string& text);

// Sends kind 0 when the client mode is 1 or 3 or server limiting is on; answers whether it did.
bool RecordRateLimitCheck();
// Sends kind 2 when server limiting is on.
void RecordRateLimitBlock();
// One APM counter for `kind`; answers the service's result, 0 without a service.
int SendRateLimitAggregateEvent(int kind);

struct RateLimitTopNSettings {
  int32_t flush_period_ms = 86'400'000;
  int32_t top_n = 50;
  uint32_t max_tracked_keys = 1024;
  uint8_t send = 1;
};

class RateLimitTopNTrackingAggregator {
 public:
  using Entries = std::vector<std::pair<std::string, uint64_t>>;

  static RateLimitTopNTrackingAggregator& GetInstance();

  // Once per process (the client's after-init step): stores the settings and schedules the first
  // flush one period later on "main.thread.runner". Later calls do nothing.
  void Start();
  // Counts one hit for `key` (nothing for an empty key or while server limiting is off). A key that
  // finds the table full counts as untracked.
  void RecordHit(const std::string& key);
  // Swaps the table out, sends its top entries and schedules the next flush one period later.
  // Answers the hits of the period that found the table full (they are counted, never sent).
  uint64_t Flush();
  // Posts a flush `delay_ms` from now to "main.thread.runner"; nothing for a delay below 1 or
  // without the task manager. Answers whether it was posted.
  static bool SchedulePeriodicTask_(int64_t delay_ms);
  static Entries SelectTopN(const std::map<std::string, uint64_t>& table, int32_t n);
  static void SendTopN(const Entries& entries);

  // Inspection.
  uint64_t HitCount(const std::string& key);
  size_t TrackedKeys();
  uint64_t UntrackedCount();
  // Empty table, creation settings, not started (a flush already posted stays posted).
  void ResetForTesting();

 private:
  RateLimitTopNTrackingAggregator() = default;

  std::mutex lock_;
  std::map<std::string, uint64_t> hits_;
  uint64_t untracked_ = 0;
  RateLimitTopNSettings settings_;
  bool started_ = false;
};

}  // namespace wNet::ratelimit
