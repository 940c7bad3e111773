// Recording stand-ins of the host's telemetry services, registered through the module registry for
// the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/class_registry.h"
#include "wNet/Telemetry/host_telemetry.h"

namespace wnet_test {

// One object plays all the services and is reachable from construction to destruction. The
// destructor clears the registry entries without checking who owns them, so keep only one alive at
// a time: the first to go would unregister the other.
class RecordingTelemetry : public IVorlAPMAPI, public IVorlTelemetryAPI, public IVorlTelemetryBizAPI,
                           public IVorlTelemetryEvent {
 public:
  struct Histogram {
    std::string name;
    ApmHistogramSample sample;
    std::vector<TelemetryDimension> dimensions;
    int32_t category = 0;
  };
  struct Event {
    int32_t event_id = 0;
    TelemetryRecord record;
  };

  RecordingTelemetry() {
    using namespace wNet::host_telemetry;
    // With several bases, the interface subobjects can lie at different addresses, so each
    // registration casts to the interface that belongs to its class id.
    host::RegisterClassObject(kTelemetryModule, kApmClassId, static_cast<IVorlAPMAPI*>(this));
    host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, static_cast<IVorlTelemetryAPI*>(this));
    host::RegisterClassObject(kBizTelemetryModule, kBizTelemetryClassId, static_cast<IVorlTelemetryBizAPI*>(this));
  }
  ~RecordingTelemetry() override {
    using namespace wNet::host_telemetry;
    // The destructor body runs before the members are destroyed, so the registry stops naming this
    // object while its lock and vectors still exist.
    host::RegisterClassObject(kTelemetryModule, kApmClassId, nullptr);
    host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, nullptr);
    host::RegisterClassObject(kBizTelemetryModule, kBizTelemetryClassId, nullptr);
  }

  // Accepting everything keeps sampling from thinning out the histograms that tests count.
  bool ShouldRecord(const std::string&, int64_t) override { return true; }
  void ReportHistogram(const std::string& name, const ApmHistogramSample& sample,
                       const std::vector<TelemetryDimension>& dimensions, int32_t category) override {
    std::lock_guard<std::mutex> g(lock_);
    histograms_.push_back(Histogram{name, sample, dimensions, category});
  }
  bool GetDimension(int32_t id, TelemetryDimension& record) override {
    // Only the id is filled in; the caller adds the fields.
    record.id = id;
    return true;
  }
  IVorlTelemetryEvent* GetEvent(int32_t event_id) override {
    std::lock_guard<std::mutex> g(lock_);
    // Send has no id parameter, so it uses the one remembered here. Two GetEvent calls followed by
    // two Sends would label both events with the second id.
    last_event_id_ = event_id;
    return this;
  }
  void Send(const TelemetryRecord& record, const std::map<std::string, std::string>&) override {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(Event{last_event_id_, record});
  }

  // Returns a copy made under the lock, so a test can walk it while further reports come in.
  std::vector<Histogram> histograms() const {
    std::lock_guard<std::mutex> g(lock_);
    return histograms_;
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Histogram> histograms_;
  std::vector<Event> events_;
  int32_t last_event_id_ = 0;
};

// The value of an item of an event record, or -1 when absent.
inline double ItemValue(const TelemetryRecord& record, const std::string& name) {
  // The first item of that name wins, and every kind other than kDouble is read from int_value.
  for (const TelemetryItem& item : record.items) {
    if (item.name != name) continue;
    return item.kind == TelemetryItem::Kind::kDouble ? item.double_value : static_cast<double>(item.int_value);
  }
  return -1;
}

}  // namespace wnet_test
