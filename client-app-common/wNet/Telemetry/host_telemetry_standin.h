// A stand-in of the host's telemetry module ("com.Quorva.module.VorlTelemetry") for hosts without
// one and for tests: its APM, telemetry and telemetry-mode interfaces keep what they are given in
// memory. It is one process-lived object (never destroyed, so a face looked up on another thread
// never dangles); Install() registers its interfaces, Remove() takes them away again, and a record
// kind can be refused to see a report go out without it.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wNet/Telemetry/host_telemetry.h"

namespace wNet::host_telemetry {

// A record the stand-in made: its kind and fields in the order set.
class StandInRecord final : public ITelemetryRecord {
 public:
  struct Field {
    std::string name;
    bool is_text = false;
    int64_t int_value = 0;
    std::string text;
  };
  explicit StandInRecord(int32_t kind) : kind_(kind) {}
  int32_t Kind() const override { return kind_; }
  void SetInt(const std::string& field, int64_t value) override;
  void SetText(const std::string& field, const std::string& value) override;
  std::vector<Field> Fields() const;
  // The last value set for `name`: int or text; false when never set.
  bool GetInt(const std::string& name, int64_t& value) const;
  bool GetText(const std::string& name, std::string& value) const;

 private:
  const int32_t kind_;
  mutable std::mutex lock_;
  std::vector<Field> fields_;
};

class TelemetryStandIn final : public IVorlAPMAPI, public IVorlTelemetryAPI, public IVorlTelemetryModeAPI {
 public:
  struct Event {
    ApmEventHeader header;
    std::vector<std::shared_ptr<StandInRecord>> records;
  };
  // One counter call; `op` names the operation ("Count", "CountWithParams", ...).
  struct Counter {
    std::string op;
    int32_t first_id = 0;
    int32_t second_id = 0;
    int64_t value = 0;
    int32_t count = 0;
    int32_t outcome = 0;
    int32_t category = 0;
    TelemetryParams params;
  };
  struct Histogram {
    std::string name;
    ApmHistogramSample sample;
    int32_t category = 0;
  };

  static TelemetryStandIn& Instance();

  void Install();
  void Remove();
  // Makes CreateRecord answer null for `kind` (until Reset).
  void RefuseRecordKind(int32_t kind);
  // Forgets everything kept and every refusal; the registration stays as it is.
  void Reset();
  void SetModeHosts(std::vector<std::wstring> hosts);

  std::vector<Event> Events() const;
  std::vector<Counter> Counters() const;
  std::vector<Histogram> Histograms() const;
  // Every event, counter and histogram call in arrival order: "event:<event id>",
  // "counter:<first id>", "histogram:<last sample integer>".
  std::vector<std::string> Calls() const;
  // Counter calls with `first_id`.
  size_t CounterCount(int32_t first_id) const;

  // IVorlAPMAPI
  bool ShouldRecord(const std::string& metric_name, int64_t value) override;
  void ReportHistogram(const std::string& metric_name, const ApmHistogramSample& sample,
                       const std::vector<TelemetryDimension>& dimensions, int32_t category) override;
  void SendEvent(const ApmEventHeader& header, const TelemetryRecordList& records) override;
  int CountWithParams(int32_t id, int32_t count, int64_t value, const TelemetryParams& params,
                      int32_t category) override;
  int Count(int32_t id, int32_t count, int64_t value, int32_t category) override;
  int CountPairWithParams(int32_t first_id, int32_t second_id, int64_t value, int32_t count, int32_t zero,
                          const TelemetryParams& params, int32_t category) override;
  int CountOutcome(int32_t first_id, int32_t second_id, int32_t outcome, int32_t count, int32_t zero,
                   int32_t category) override;
  void AddHistogramSample(const std::string& name, const ApmHistogramSample& sample,
                          const TelemetryRecordList& records, int32_t category) override;
  // IVorlTelemetryAPI
  bool GetDimension(int32_t id, TelemetryDimension& record) override;
  std::shared_ptr<ITelemetryRecord> CreateRecord(int32_t kind) override;
  // IVorlTelemetryModeAPI
  void GetTelemetryModeInfo(TelemetryModeInfo& info) override;

 private:
  TelemetryStandIn() = default;
  void AddCounter(Counter counter);

  mutable std::mutex lock_;
  std::set<int32_t> refused_kinds_;
  std::vector<Event> events_;
  std::vector<Counter> counters_;
  std::vector<Histogram> histograms_;
  std::vector<std::string> calls_;
  std::vector<std::wstring> mode_hosts_;
};

}  // namespace wNet::host_telemetry
