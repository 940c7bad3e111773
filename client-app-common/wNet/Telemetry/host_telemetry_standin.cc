/*
 * Keeps telemetry calls in memory so that they can be read back through snapshot getters. Install
 * makes the one shared object available under the host's module and class ids, after which callers
 * reach it like the real services. Records come from CreateRecord, are filled by the caller and
 * are kept only once SendEvent hands them over. Counter calls are all stored by AddCounter, while
 * histograms are stored directly. One mutex guards the object's lists, and each record has a mutex
 * of its own for its fields.
 */
#include "wNet/Telemetry/host_telemetry_standin.h"

#include "host/class_registry.h"

namespace wNet::host_telemetry {

// Appends instead of replacing, so setting a field twice leaves two entries and Fields shows the
// full history.
void StandInRecord::SetInt(const std::string& field, int64_t value) {
  std::lock_guard guard(lock_);
  fields_.push_back(Field{field, false, value, std::string()});
}

void StandInRecord::SetText(const std::string& field, const std::string& value) {
  std::lock_guard guard(lock_);
  fields_.push_back(Field{field, true, 0, value});
}

std::vector<StandInRecord::Field> StandInRecord::Fields() const {
  std::lock_guard guard(lock_);
  return fields_;
}

// Searches from the newest entry back, so the last integer set wins. Text entries of the same name
// are passed over: after SetInt("count", 1) and SetText("count", "x") this still gives 1. On
// false, value is left untouched.
bool StandInRecord::GetInt(const std::string& name, int64_t& value) const {
  std::lock_guard guard(lock_);
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->name != name || it->is_text) continue;
    value = it->int_value;
    return true;
  }
  return false;
}

// Mirrors GetInt for text: integer entries under the same name are skipped and value changes only
// on success.
bool StandInRecord::GetText(const std::string& name, std::string& value) const {
  std::lock_guard guard(lock_);
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->name != name || !it->is_text) continue;
    value = it->text;
    return true;
  }
  return false;
}

TelemetryStandIn& TelemetryStandIn::Instance() {
  // Never destroyed: a face looked up on another thread stays valid to the end of the process.
  static TelemetryStandIn* const instance = new TelemetryStandIn;
  return *instance;
}

// The casts matter because the object has three interface bases, each with its own address inside
// it; each id must be given the pointer of its matching interface.
void TelemetryStandIn::Install() {
  host::RegisterClassObject(kTelemetryModule, kApmClassId, static_cast<IVorlAPMAPI*>(this));
  host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, static_cast<IVorlTelemetryAPI*>(this));
  host::RegisterClassObject(kTelemetryModule, kTelemetryModeClassId, static_cast<IVorlTelemetryModeAPI*>(this));
}

// Only the registration goes. The object and what it has kept stay, so pointers looked up earlier
// still work and Install can be called again.
void TelemetryStandIn::Remove() {
  host::RegisterClassObject(kTelemetryModule, kApmClassId, nullptr);
  host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, nullptr);
  host::RegisterClassObject(kTelemetryModule, kTelemetryModeClassId, nullptr);
}

void TelemetryStandIn::RefuseRecordKind(int32_t kind) {
  std::lock_guard guard(lock_);
  refused_kinds_.insert(kind);
}

// Clears the mode hosts too, so a test must call SetModeHosts again afterwards.
void TelemetryStandIn::Reset() {
  std::lock_guard guard(lock_);
  refused_kinds_.clear();
  events_.clear();
  counters_.clear();
  histograms_.clear();
  calls_.clear();
  mode_hosts_.clear();
}

void TelemetryStandIn::SetModeHosts(std::vector<std::wstring> hosts) {
  std::lock_guard guard(lock_);
  mode_hosts_ = std::move(hosts);
}

// The returned copy shares its record objects with the kept events, so a field set later on such a
// record shows up in both.
std::vector<TelemetryStandIn::Event> TelemetryStandIn::Events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::vector<std::string> TelemetryStandIn::Calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::vector<TelemetryStandIn::Counter> TelemetryStandIn::Counters() const {
  std::lock_guard guard(lock_);
  return counters_;
}

std::vector<TelemetryStandIn::Histogram> TelemetryStandIn::Histograms() const {
  std::lock_guard guard(lock_);
  return histograms_;
}

// Counts calls, not the amounts they carried: one call with a count of 5 adds 1.
size_t TelemetryStandIn::CounterCount(int32_t first_id) const {
  std::lock_guard guard(lock_);
  size_t count = 0;
  for (const Counter& counter : counters_) count += counter.first_id == first_id ? 1 : 0;
  return count;
}

bool TelemetryStandIn::ShouldRecord(const std::string&, int64_t) { return true; }

void TelemetryStandIn::ReportHistogram(const std::string& metric_name, const ApmHistogramSample& sample,
                                       const std::vector<TelemetryDimension>&, int32_t category) {
  std::lock_guard guard(lock_);
  histograms_.push_back(Histogram{metric_name, sample, category});
}

// The event is built before the lock is taken; the lock then covers both lists, so their order
// agrees when several threads send.
void TelemetryStandIn::SendEvent(const ApmEventHeader& header, const TelemetryRecordList& records) {
  Event event{header, {}};
  for (const std::shared_ptr<ITelemetryRecord>& record : records) {
    // Only records this stand-in made can be kept; a foreign one is left out.
    if (auto own = std::dynamic_pointer_cast<StandInRecord>(record)) event.records.push_back(std::move(own));
  }
  std::lock_guard guard(lock_);
  calls_.push_back("event:" + std::to_string(header.event_id));
  events_.push_back(std::move(event));
}

void TelemetryStandIn::AddCounter(Counter counter) {
  std::lock_guard guard(lock_);
  // Must come before the push below, which moves the counter away.
  calls_.push_back("counter:" + std::to_string(counter.first_id));
  counters_.push_back(std::move(counter));
}

int TelemetryStandIn::CountWithParams(int32_t id, int32_t count, int64_t value, const TelemetryParams& params,
                                      int32_t category) {
  AddCounter(Counter{"CountWithParams", id, 0, value, count, 0, category, params});
  return 1;
}

int TelemetryStandIn::Count(int32_t id, int32_t count, int64_t value, int32_t category) {
  AddCounter(Counter{"Count", id, 0, value, count, 0, category, {}});
  return 1;
}

int TelemetryStandIn::CountPairWithParams(int32_t first_id, int32_t second_id, int64_t value, int32_t count, int32_t,
                                          const TelemetryParams& params, int32_t category) {
  AddCounter(Counter{"CountPairWithParams", first_id, second_id, value, count, 0, category, params});
  return 1;
}

// The outcome has its own field, so the counter's value stays 0 here.
int TelemetryStandIn::CountOutcome(int32_t first_id, int32_t second_id, int32_t outcome, int32_t count, int32_t,
                                   int32_t category) {
  AddCounter(Counter{"CountOutcome", first_id, second_id, 0, count, outcome, category, {}});
  return 1;
}

void TelemetryStandIn::AddHistogramSample(const std::string& name, const ApmHistogramSample& sample,
                                          const TelemetryRecordList&, int32_t category) {
  std::lock_guard guard(lock_);
  calls_.push_back("histogram:" + std::to_string(sample.metric_id));
  histograms_.push_back(Histogram{name, sample, category});
}

// Succeeds for every id and sets only the id; fields already in the caller's record stay.
bool TelemetryStandIn::GetDimension(int32_t id, TelemetryDimension& record) {
  record.id = id;
  return true;
}

// The new record belongs to the caller alone until SendEvent stores it, so one that is never sent
// leaves no trace here.
std::shared_ptr<ITelemetryRecord> TelemetryStandIn::CreateRecord(int32_t kind) {
  std::lock_guard guard(lock_);
  if (refused_kinds_.count(kind) != 0) return nullptr;
  return std::make_shared<StandInRecord>(kind);
}

void TelemetryStandIn::GetTelemetryModeInfo(TelemetryModeInfo& info) {
  std::lock_guard guard(lock_);
  info.hosts = mode_hosts_;
}

}  // namespace wNet::host_telemetry
