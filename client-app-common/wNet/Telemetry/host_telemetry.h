// The host's telemetry services as the library reaches them: the application-performance (APM)
// service, the telemetry service (dimension records) and the business-telemetry service (events),
// each an interface of an outside module found through the host's module registry.
//
// The record layouts are this library's side of the contract with those modules: a test or host
// program registers objects implementing these interfaces under the module names and class ids
// below (host::RegisterClassObject), and every report is skipped while one is absent.
//
// The lookups are thread-safe and look the registry up on every call (a module may come and go).
// The services' own thread rules are theirs; the library calls them from resolver threads (APM,
// telemetry) and from "main.thread.runner" (events).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wNet::host_telemetry {

// Module and class ids of the host's telemetry services.
inline constexpr const char* kTelemetryModule = "com.Quorva.module.VorlTelemetry";
inline constexpr const char* kApmClassId = "vorlus.class.iVorlAPMAPI";
inline constexpr const char* kTelemetryClassId = "vorlus.class.iVorltelemetryAPI";
inline constexpr const char* kTelemetryModeClassId = "vorlus.class.iVorlTelemetryMode.API";
inline constexpr const char* kBizTelemetryModule = "com.vorlus.module.telemetry.biz";
inline constexpr const char* kBizTelemetryClassId = "vorlus.class.iVorltelemetryBizAPI";

}  // namespace wNet::host_telemetry

// One latency or size sample for the APM service's histogram report. Value-initialised: all numbers
// zero, both lists empty.
struct ApmHistogramSample {
  int64_t value = 0;
  std::vector<int64_t> bucket_bounds;  // upper bounds of the buckets, ascending
  std::vector<int64_t> extra_bounds;   // the host record's second list
  int32_t fixed_a = 0;                 // the host record's three fixed numbers, in order
  int32_t fixed_b = 0;
  int32_t fixed_c = 0;
  int32_t metric_id = 0;
};

// A dimension record of the telemetry service: its id and named fields as texts.
struct TelemetryDimension {
  int32_t id = 0;
  std::map<std::string, std::string> fields;
};

// One optional item of a telemetry event; only present items are sent.
struct TelemetryItem {
  // How the value is carried.
  enum class Kind {
    kInt,     // `int_value`
    kDouble,  // `double_value`
    kBool,    // `int_value` 0 or 1
  };
  std::string name;
  Kind kind = Kind::kInt;
  int64_t int_value = 0;
  double double_value = 0;
};

// The host's telemetry record: header numbers, a flag and the items, in the order filled.
struct TelemetryRecord {
  int32_t header_a = 0;
  int32_t header_b = 0;
  int32_t header_c = 0;
  int32_t flag = 0;
  std::vector<TelemetryItem> items;
};

// The header handed with every APM event.
struct ApmEventHeader {
  int32_t category = 0;
  int32_t event_id = 0;
  int32_t zero_a = 0;
  int32_t zero_b = 0;
  int32_t fixed_5 = 5;
  int32_t fixed_14 = 14;
  int32_t last = 0;  // 6 for the thread-freeze event, else 0
};

// A host record of one kind, made by IVorlTelemetryAPI::CreateRecord; each field set by name.
class ITelemetryRecord {
 public:
  virtual ~ITelemetryRecord() = default;
  virtual int32_t Kind() const = 0;
  virtual void SetInt(const std::string& field, int64_t value) = 0;
  virtual void SetText(const std::string& field, const std::string& value) = 0;
};
using TelemetryRecordList = std::vector<std::shared_ptr<ITelemetryRecord>>;
using TelemetryParams = std::map<std::string, std::string>;

class IVorlAPMAPI {
 public:
  virtual ~IVorlAPMAPI() = default;
  // Event and counter operations; a service that does not take one keeps the default (drops it).
  virtual void SendEvent(const ApmEventHeader& header, const TelemetryRecordList& records) {
    (void)header, (void)records;
  }
  virtual int CountWithParams(int32_t id, int32_t count, int64_t value, const TelemetryParams& params,
                              int32_t category) {
    (void)id, (void)count, (void)value, (void)params, (void)category;
    return 0;
  }
  virtual int Count(int32_t id, int32_t count, int64_t value, int32_t category) {
    (void)id, (void)count, (void)value, (void)category;
    return 0;
  }
  virtual int CountPairWithParams(int32_t first_id, int32_t second_id, int64_t value, int32_t count, int32_t zero,
                                  const TelemetryParams& params, int32_t category) {
    (void)first_id, (void)second_id, (void)value, (void)count, (void)zero, (void)params, (void)category;
    return 0;
  }
  virtual int CountOutcome(int32_t first_id, int32_t second_id, int32_t outcome, int32_t count, int32_t zero,
                           int32_t category) {
    (void)first_id, (void)second_id, (void)outcome, (void)count, (void)zero, (void)category;
    return 0;
  }
  virtual void AddHistogramSample(const std::string& name, const ApmHistogramSample& sample,
                                  const TelemetryRecordList& records, int32_t category) {
    (void)name, (void)sample, (void)records, (void)category;
  }
  // The service's sampling decision for one value of the named metric.
  virtual bool ShouldRecord(const std::string& metric_name, int64_t value) = 0;
  virtual void ReportHistogram(const std::string& metric_name, const ApmHistogramSample& sample,
                               const std::vector<TelemetryDimension>& dimensions, int32_t category) = 0;
};

class IVorlTelemetryAPI {
 public:
  virtual ~IVorlTelemetryAPI() = default;
  // Fills `record` with the dimension record `id`; false when the service has none.
  virtual bool GetDimension(int32_t id, TelemetryDimension& record) = 0;
  // A new record of `kind`, or null when the host does not make that kind.
  virtual std::shared_ptr<ITelemetryRecord> CreateRecord(int32_t kind) {
    (void)kind;
    return nullptr;
  }
};

// What the telemetry-mode service tells: the hosts whose edge is reported.
struct TelemetryModeInfo {
  std::vector<std::wstring> hosts;
};

class IVorlTelemetryModeAPI {
 public:
  virtual ~IVorlTelemetryModeAPI() = default;
  virtual void GetTelemetryModeInfo(TelemetryModeInfo& info) = 0;
};

// An event of the business-telemetry service.
class IVorlTelemetryEvent {
 public:
  virtual ~IVorlTelemetryEvent() = default;
  virtual void Send(const TelemetryRecord& record, const std::map<std::string, std::string>& extra_fields) = 0;
};

class IVorlTelemetryBizAPI {
 public:
  virtual ~IVorlTelemetryBizAPI() = default;
  // The event object for `event_id`, or null; owned by the service.
  virtual IVorlTelemetryEvent* GetEvent(int32_t event_id) = 0;
};

// The host's services, or null when the module or the interface is absent.
IVorlAPMAPI* GetAPMAPI();
IVorlTelemetryAPI* GetTelemetryAPI();
IVorlTelemetryModeAPI* GetTelemetryModeAPI();
IVorlTelemetryBizAPI* GetTelemetryBizAPI();
