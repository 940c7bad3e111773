/*
 * Reports how proxy resolution behaves, from a process-wide set of environment fields and a
 * telemetry singleton. A latency sample goes straight to the APM service on the reporting thread,
 * tagged with the current environment. An error first passes a short history that drops recently
 * reported kinds, then is posted to the main thread, where the configuration event is built and
 * sent. The static mapping functions turn internal values into the reported numbers for both
 * paths. The lock covers only the history and the name map and is released before outside services
 * are called.
 */
#include "wNet/proxy/proxy_resolve_telemetry.h"

#include <algorithm>
#include <vector>

#include "vekbiz/process_type.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "wNet/Telemetry/host_telemetry.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace VorlProxy {

namespace {

// The host record's fixed numbers of a latency sample, in order.
constexpr int32_t kSampleFixedA = 14;
constexpr int32_t kSampleFixedB = 13;
constexpr int32_t kSampleFixedC = 5;
// The header numbers and flag of the configuration event's record.
constexpr int32_t kEventHeaderA = 13;
constexpr int32_t kEventHeaderB = 5;
constexpr int32_t kEventHeaderC = 14;
constexpr int32_t kEventFlag = 1;
// The process type whose samples go under category 4 (else 3).
constexpr int kCategoryProcessType = 2;
constexpr int32_t kCategoryOfProcessType = 4;
constexpr int32_t kCategoryOther = 3;

// Upper bounds in the unit of the samples, where 1 stands for 100 microseconds: the first bound,
// 100, is 10 ms and the last, 2000000, is 200 s. A change of the sample unit must be matched here.
const std::vector<int64_t>& BucketBounds() {
  static const std::vector<int64_t> bounds = {100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000, 2000000};
  return bounds;
}

TelemetryItem IntItem(const char* name, int64_t value) {
  return TelemetryItem{name, TelemetryItem::Kind::kInt, value, 0};
}
TelemetryItem BoolItem(const char* name, bool value) {
  return TelemetryItem{name, TelemetryItem::Kind::kBool, value ? 1 : 0, 0};
}

// Main thread: the configuration event with the environment as it is now.
void SendConfigEvent(int32_t event, int32_t code, bool is_error) {
  IVorlTelemetryBizAPI* biz = GetTelemetryBizAPI();
  if (biz == nullptr || GetTelemetryAPI() == nullptr) return;
  IVorlTelemetryEvent* sender = biz->GetEvent(proxy_resolve_telemetry::kConfigEventId);
  if (sender == nullptr) return;
  const proxy_env& env = proxy_env::instance();
  TelemetryRecord record;
  record.header_a = kEventHeaderA;
  record.header_b = kEventHeaderB;
  record.header_c = kEventHeaderC;
  record.flag = kEventFlag;
  // An error report carries two more items than a plain one: this code and, further down, the
  // event kind. Without is_error both arguments are ignored.
  if (is_error) record.items.push_back(IntItem("error_code", code));
  record.items.push_back(BoolItem("meeting_domain_in_predetect", env.meeting_domain_in_predetect()));
  record.items.push_back(BoolItem("pac_cached", env.pac_cached()));
  record.items.push_back(IntItem("browser_type", proxy_resolve_telemetry::MapBrowserType(env.browser_type())));
  if (is_error) {
    // The event kind travels in the double slot while the integer slot stays 0, so event 3 is sent
    // as 3.0.
    record.items.push_back(TelemetryItem{"error_event", TelemetryItem::Kind::kDouble, 0, static_cast<double>(event)});
  }
  record.items.push_back(IntItem("resolver", proxy_resolve_telemetry::MapResolver(env.resolver())));
  record.items.push_back(IntItem("proxy_settings", proxy_resolve_telemetry::MapProxySettings(env.proxy_settings())));
  record.items.push_back(BoolItem("vorl_domain_in_predetect", env.vorl_domain_in_predetect()));
  sender->Send(record, {});
}

}  // namespace

// The object is allocated once and never deleted, so a thread still reporting during shutdown
// cannot reach a destroyed instance.
proxy_env& proxy_env::instance() {
  static proxy_env* env = new proxy_env();  // lives as long as the module
  return *env;
}

// Stores directly instead of going through the setters, because those would raise the changed flag
// for each field that differs. The fields are cleared one by one, so a concurrent reader can see a
// mix of old and new values.
void proxy_env::reset() {
  resolver_.store(0);
  browser_type_.store(0);
  proxy_settings_.store(0);
  vorl_domain_in_predetect_.store(false);
  meeting_domain_in_predetect_.store(false);
  pac_cached_.store(false);
  changed_.store(false);
}

proxy_resolve_telemetry& proxy_resolve_telemetry::instance() {
  static proxy_resolve_telemetry* telemetry = new proxy_resolve_telemetry();  // lives as long as the module
  return *telemetry;
}

// The reported ids do not follow the order of the kinds: 3 becomes 9, 4 becomes 13 and 7 becomes
// 10. Kinds without a case, such as 5, are reported as 0, so a new kind needs its own case.
int32_t proxy_resolve_telemetry::MapLatencyKind(uint8_t kind) {
  switch (kind) {
    case 1: return 7;
    case 2: return 8;
    case 3: return 9;
    case 4: return 13;
    case 7: return 10;
    case 8: return 11;
    case 9: return 12;
    default: return 0;
  }
}

// Shifts the known range up by one so that 1 is left for unknown: 0 gives 1, 1 gives 2, 5 gives 6,
// and 6 or a negative value gives 1 again.
int32_t proxy_resolve_telemetry::MapBrowserType(int32_t browser_type) {
  return browser_type >= 1 && browser_type <= 5 ? browser_type + 1 : 1;
}

int32_t proxy_resolve_telemetry::MapResolver(uint8_t resolver) { return resolver >= 1 && resolver <= 3 ? resolver : 0; }

// Values 2 to 7 pass unchanged; 0, 1 and anything above 7 fall together into 1.
int32_t proxy_resolve_telemetry::MapProxySettings(uint8_t settings) {
  return settings >= 2 && settings <= 7 ? settings : 1;
}

void proxy_resolve_telemetry::RecordLatency(uint8_t kind, int64_t value) {
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return;
  std::string name;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The index operator inserts an empty name for a kind not seen before, so even this lookup
    // writes to the map and needs the lock. The name is copied out so that the APM calls run
    // unlocked.
    name = metric_names_[kind];
  }
  // The service's filter is asked only about named metrics; a sample with an empty name goes on
  // without it.
  if (!name.empty() && !apm->ShouldRecord(name, value)) return;
  ApmHistogramSample sample;
  sample.value = value;
  sample.bucket_bounds = BucketBounds();
  sample.fixed_a = kSampleFixedA;
  sample.fixed_b = kSampleFixedB;
  sample.fixed_c = kSampleFixedC;
  sample.metric_id = MapLatencyKind(kind);
  const int32_t category = Vek::GetProcessType() == kCategoryProcessType ? kCategoryOfProcessType : kCategoryOther;
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  if (telemetry == nullptr) return;
  TelemetryDimension dimension;
  // The host's record is the base and the environment fields are added to this local copy, all as
  // text: flags as "0" or "1", numbers in decimal. If the host has no such record, the sample is
  // dropped.
  if (!telemetry->GetDimension(kProxyDimensionId, dimension)) return;
  const proxy_env& env = proxy_env::instance();
  dimension.fields["vorl_domain_in_predetect"] = std::string(env.vorl_domain_in_predetect() ? "1" : "0");
  dimension.fields["meeting_domain_in_predetect"] = std::string(env.meeting_domain_in_predetect() ? "1" : "0");
  dimension.fields["pac_cached"] = std::string(env.pac_cached() ? "1" : "0");
  dimension.fields["browser_type"] = std::to_string(MapBrowserType(env.browser_type()));
  dimension.fields["resolver"] = std::to_string(MapResolver(env.resolver()));
  dimension.fields["proxy_settings"] = std::to_string(MapProxySettings(env.proxy_settings()));
  std::vector<TelemetryDimension> dimensions{dimension};
  apm->ReportHistogram(name, sample, dimensions, category);
}

void proxy_resolve_telemetry::RecordError(int32_t event, int32_t code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the event kind is compared, so a repeat with a different code is dropped too. The
    // unused slots hold 0, which means event 0 counts as already reported while one of them
    // remains.
    if (std::find(std::begin(history_), std::end(history_), event) != std::end(history_)) return;
    // Drops the oldest entry and appends the new one: {0, 0, 0, 0, 2} followed by event 3 becomes
    // {0, 0, 0, 2, 3}. A kind can be reported again once five others have pushed it out.
    std::move(std::begin(history_) + 1, std::end(history_), std::begin(history_));
    history_[kErrorHistory - 1] = event;
  }
  fillProxyConfigEventsInfo(event, code, true);
}

void proxy_resolve_telemetry::fillProxyConfigEventsInfo(int32_t event, int32_t code, bool is_error) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = wNet::MakeTaskLocation(__FILE__, __LINE__, "fillProxyConfigEventsInfo"),
                         .unique_key = wNet::kLibraryTaskKey},
      [event, code, is_error] { SendConfigEvent(event, code, is_error); });
  manager->PostTask(vorltask::kMainThreadRunner, task);
}

void proxy_resolve_telemetry::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  std::fill(std::begin(history_), std::end(history_), 0);
  metric_names_.clear();
}

}  // namespace VorlProxy
