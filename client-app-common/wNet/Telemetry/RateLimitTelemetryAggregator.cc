/*
 * Counts server rate-limit checks and blocks as single APM counters, and keeps a bounded table of
 * hits per key that is reported as a ranked list. Start loads the settings and posts the first
 * flush; each Flush empties the table, sends the leading keys and posts its successor, so the
 * cycle keeps itself going on the main-thread runner. RecordHit fills the table between flushes.
 * The mutex covers the table, the overflow count, the settings and the started flag, and is
 * released before a host service is called.
 */
#include "wNet/Telemetry/RateLimitTelemetryAggregator.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"

#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/RequestHub/ratelimit/rate_limit_headers.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"
#include "wNet/Telemetry/host_telemetry.h"
#include "wNet/Telemetry/web_request_telemetry.h"

namespace wNet::ratelimit {
namespace {

// APM counter ids of the aggregate kinds 0..4.
constexpr int32_t kAggregateEventIds[] = {369, 370, 371, 372, 373};
// The top-N report: event id and record kind.
constexpr int32_t kEventTopN = 46;
constexpr int32_t kRecordTopNKey = 58;
// Client modes that count checks.
constexpr int kClientModeCountA = 1;
constexpr int kClientModeCountB = 3;
constexpr size_t kLogTextLimit = 64;
// The flush task's location text and kind.
constexpr const char* kSourcePath = "client-app-common/wNet/Telemetry/RateLimitTelemetryAggregator.cc";
constexpr int kFlushTaskLine = 321;
constexpr const char* kFlushTaskName = "RateLimitTopNTrackingAggregator::Flush";
constexpr int kTaskKind = 32;

}  // namespace

int32_t AggregateEventId(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kAggregateEventIds))) return 0;
  return kAggregateEventIds[kind];
}

// The host is folded to lower case but the API text keeps its case, so "API.Example.com" with
// "v1/Send" gives "api.example.com/v1/Send". An empty API adds no slash and leaves the bare host
// as the key.
std::string MakeAggregatorKey(const std::string& host, const std::string& api) {
  if (host.empty()) return std::string();
  std::string key = ToLowerAscii(host);
  if (!api.empty() && api.front() != '/') key += '/';
  key += api;
  return key;
}

// The pattern wins over the path, so hits on different paths that share one pattern add up under a
// single key.
std::string MakeAggregatorKeyFromRateLimitKey(const RateLimitKey& key) {
  if (key.kind != RateLimitScope_Api || key.host.empty()) return std::string();
  return MakeAggregatorKey(key.host, key.apiPattern.empty() ? key.path : key.apiPattern);
}

// The limit covers only the kept text: 64 bytes pass unchanged, while 65 bytes become 64 plus
// three dots, 67 in all.
std::string TruncateForLog(const std::string& text) {
  if (text.size() <= kLogTextLimit) return text;
  return text.substr(0, kLogTextLimit) + "...";
}

bool RecordRateLimitCheck() {
  const int mode = GetRateLimitClientMode();
  // Client modes 1 and 3 count a check whatever the server switch says; in other modes the switch
  // decides.
  if (mode != kClientModeCountA && mode != kClientModeCountB && !IsServerRateLimitEnabled()) return false;
  (void)SendRateLimitAggregateEvent(RateLimitAggregate_Check);
  return true;
}

void RecordRateLimitBlock() {
  if (IsServerRateLimitEnabled()) (void)SendRateLimitAggregateEvent(RateLimitAggregate_Block);
}

int SendRateLimitAggregateEvent(int kind) {
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return 0;
  // One empty parameter set serves all calls. It is built once, on first use, and never destroyed,
  // so a counter sent while the process exits still has a valid object to refer to.
  static const TelemetryParams* const kEmptyParams = new TelemetryParams;
  return apm->CountWithParams(AggregateEventId(kind), 1, 0, *kEmptyParams, TelemetryCategory());
}

RateLimitTopNTrackingAggregator& RateLimitTopNTrackingAggregator::GetInstance() {
  // Never destroyed: hits may arrive from other threads while the process ends.
  static RateLimitTopNTrackingAggregator* const instance = new RateLimitTopNTrackingAggregator;
  return *instance;
}

void RateLimitTopNTrackingAggregator::Start() {
  int64_t period = 0;
  {
    // Testing and setting the flag under one lock lets exactly one of several concurrent callers
    // go on to post the first flush. The period is copied out so that posting happens after the
    // lock is released.
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
    settings_ = RateLimitTopNSettings();
    period = settings_.flush_period_ms;
  }
  (void)SchedulePeriodicTask_(period);
}

bool RateLimitTopNTrackingAggregator::SchedulePeriodicTask_(int64_t delay_ms) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  // A period of 0 or less therefore turns periodic reporting off, because neither Start nor Flush
  // can post a task with it.
  if (delay_ms < 1 || manager == nullptr) return false;
  vorltask::TaskAttr attr;
  attr.name = MakeTaskLocation(kSourcePath, kFlushTaskLine, kFlushTaskName);
  attr.unique_key = kTaskKind;
  attr.delay_ms = delay_ms;
  std::shared_ptr<vorltask::ITask> task =
      vorltask::CreateVorlTask(std::move(attr), [] { (void)RateLimitTopNTrackingAggregator::GetInstance().Flush(); });
  return manager->PostTask(vorltask::kMainThreadRunner, task);
}

// Before Start the default settings already apply, so early hits are kept under the same kind of
// table limit.
void RateLimitTopNTrackingAggregator::RecordHit(const std::string& key) {
  if (key.empty() || !IsServerRateLimitEnabled()) return;
  std::lock_guard guard(lock_);
  auto found = hits_.find(key);
  if (found != hits_.end()) {
    // A key already in the table keeps counting even when the table is full; only new keys are
    // turned away. With a limit of 1024, the 1025th distinct key adds to the untracked count on
    // each of its hits.
    ++found->second;
  } else if (hits_.size() < settings_.max_tracked_keys) {
    hits_.emplace(key, 1);
  } else {
    ++untracked_;
  }
}

uint64_t RateLimitTopNTrackingAggregator::Flush() {
  std::map<std::string, uint64_t> table;
  RateLimitTopNSettings settings;
  uint64_t untracked = 0;
  {
    std::lock_guard guard(lock_);
    // Swapping takes the whole period's table in constant time, so recording threads wait only
    // briefly. Table and untracked count are taken under the same lock and so describe the same
    // period; hits arriving later belong to the next one.
    table.swap(hits_);
    settings = settings_;
    untracked = std::exchange(untracked_, 0);
  }
  if (untracked != 0) {
    WLOG(ambit::kLogInfo, "RlTopNUntrk", << "rate limit top-n flush: " << table.size() << " keys, " << untracked
                                         << " hits of keys beyond the table");
  }
  const Entries top = SelectTopN(table, std::max<int32_t>(settings.top_n, 0));
  if (settings.send != 0) SendTopN(top);
  (void)SchedulePeriodicTask_(settings.flush_period_ms);
  return untracked;
}

RateLimitTopNTrackingAggregator::Entries RateLimitTopNTrackingAggregator::SelectTopN(
    const std::map<std::string, uint64_t>& table, int32_t n) {
  Entries entries(table.begin(), table.end());
  // Clamping n before the cast matters: a negative value would otherwise turn into a huge size_t
  // and keep every entry. With counts a=3, b=5, c=3 and n=2 the result is b, then a.
  const size_t keep = std::min<size_t>(static_cast<size_t>(std::max<int32_t>(n, 0)), entries.size());
  // Highest count first; equal counts by key in unsigned byte order (std::string compares as
  // unsigned char through char_traits).
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end(),
                    [](const auto& a, const auto& b) {
                      if (a.second != b.second) return a.second > b.second;
                      return a.first < b.first;
                    });
  // Only the first `keep` entries are in order after the partial sort, so the rest must be cut off
  // here.
  entries.resize(keep);
  return entries;
}

void RateLimitTopNTrackingAggregator::SendTopN(const Entries& entries) {
  if (entries.empty()) return;
  IVorlAPMAPI* apm = GetAPMAPI();
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  if (apm == nullptr || telemetry == nullptr) return;
  TelemetryRecordList records;
  for (const auto& [key, count] : entries) {
    std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kRecordTopNKey);
    // A record the service does not create costs only its own key; the others are still sent in
    // rank order.
    if (record == nullptr) continue;
    record->SetText("key", key);
    record->SetInt("count", static_cast<int64_t>(count));
    records.push_back(std::move(record));
  }
  ApmEventHeader header;
  header.category = TelemetryCategory();
  header.event_id = kEventTopN;
  apm->SendEvent(header, records);
}

uint64_t RateLimitTopNTrackingAggregator::HitCount(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = hits_.find(key);
  return found == hits_.end() ? 0 : found->second;
}

size_t RateLimitTopNTrackingAggregator::TrackedKeys() {
  std::lock_guard guard(lock_);
  return hits_.size();
}

uint64_t RateLimitTopNTrackingAggregator::UntrackedCount() {
  std::lock_guard guard(lock_);
  return untracked_;
}

void RateLimitTopNTrackingAggregator::ResetForTesting() {
  std::lock_guard guard(lock_);
  hits_.clear();
  untracked_ = 0;
  started_ = false;
  settings_ = RateLimitTopNSettings();
}

}  // namespace wNet::ratelimit
