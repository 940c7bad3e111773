// The host's telemetry module as a test sees it: APM, telemetry and telemetry-mode services that keep
// what they are sent, registered under the module's ids for the object's life.
//
// Thread-safe (reports come from the main loop and from workers).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/class_registry.h"
#include "wNet/Telemetry/host_telemetry.h"

namespace wnet_test {

// The setters lock, but ints, texts and order are public and read without the lock, so read them
// only once the code under test has finished setting fields.
class FakeTelemetryRecord : public ITelemetryRecord {
 public:
  explicit FakeTelemetryRecord(int32_t kind) : kind_(kind) {}
  int32_t Kind() const override { return kind_; }
  void SetInt(const std::string& field, int64_t value) override {
    std::lock_guard guard(lock_);
    ints[field] = value;
    // Setting a field twice overwrites its value but appends again: two SetInt calls on one field
    // leave one entry in ints and two in order.
    order.push_back(field);
  }
  void SetText(const std::string& field, const std::string& value) override {
    std::lock_guard guard(lock_);
    texts[field] = value;
    order.push_back(field);
  }
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> texts;
  std::vector<std::string> order;  // fields in the order they were set

 private:
  int32_t kind_;
  std::mutex lock_;
};

class FakeTelemetryHost : public IVorlAPMAPI, public IVorlTelemetryAPI, public IVorlTelemetryModeAPI {
 public:
  struct Event {
    ApmEventHeader header;
    std::vector<std::shared_ptr<FakeTelemetryRecord>> records;
  };
  struct Sample {
    ApmHistogramSample sample;
    std::vector<std::shared_ptr<FakeTelemetryRecord>> records;
    int32_t category = 0;
  };

  FakeTelemetryHost() {
    using namespace wNet::host_telemetry;
    // Each cast selects the base that matches its id. The three bases sit at different addresses
    // inside this object, so the casts must stay paired with their ids.
    host::RegisterClassObject(kTelemetryModule, kApmClassId, static_cast<IVorlAPMAPI*>(this));
    host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, static_cast<IVorlTelemetryAPI*>(this));
    host::RegisterClassObject(kTelemetryModule, kTelemetryModeClassId, static_cast<IVorlTelemetryModeAPI*>(this));
  }
  ~FakeTelemetryHost() override {
    using namespace wNet::host_telemetry;
    // Puts null under each id the constructor filled, so no registration is left pointing at the
    // destroyed object.
    host::RegisterClassObject(kTelemetryModule, kApmClassId, nullptr);
    host::RegisterClassObject(kTelemetryModule, kTelemetryClassId, nullptr);
    host::RegisterClassObject(kTelemetryModule, kTelemetryModeClassId, nullptr);
  }

  void SetHosts(std::vector<std::wstring> hosts) {
    std::lock_guard guard(lock_);
    hosts_ = std::move(hosts);
  }
  // A refusal lasts for the life of the object, since nothing erases from refused_. Records
  // created earlier are unaffected.
  void RefuseKind(int32_t kind) {
    std::lock_guard guard(lock_);
    refused_.insert(kind);
  }
  std::vector<Event> Events() {
    std::lock_guard guard(lock_);
    // The list is a copy, but its records are shared pointers, so fields set later still show up
    // in a snapshot taken before.
    return events_;
  }
  std::vector<Sample> Samples() {
    std::lock_guard guard(lock_);
    return samples_;
  }

  void SendEvent(const ApmEventHeader& header, const TelemetryRecordList& records) override {
    std::lock_guard guard(lock_);
    events_.push_back(Event{header, Cast(records)});
  }
  // The name argument is dropped, so tests must tell samples apart by their values, records or
  // category.
  void AddHistogramSample(const std::string&, const ApmHistogramSample& sample, const TelemetryRecordList& records,
                          int32_t category) override {
    std::lock_guard guard(lock_);
    samples_.push_back(Sample{sample, Cast(records), category});
  }
  // Answering true for every name lets callers that ask first go on to record. Of the two
  // histogram calls, only AddHistogramSample leaves something in Samples().
  bool ShouldRecord(const std::string&, int64_t) override { return true; }
  void ReportHistogram(const std::string&, const ApmHistogramSample&, const std::vector<TelemetryDimension>&,
                       int32_t) override {}
  bool GetDimension(int32_t, TelemetryDimension&) override { return false; }
  std::shared_ptr<ITelemetryRecord> CreateRecord(int32_t kind) override {
    std::lock_guard guard(lock_);
    // The null return lets a test drive the caller's path for a record it could not get.
    if (refused_.count(kind) != 0) return nullptr;
    return std::make_shared<FakeTelemetryRecord>(kind);
  }
  void GetTelemetryModeInfo(TelemetryModeInfo& info) override {
    std::lock_guard guard(lock_);
    // Replaces the whole host list and leaves the other fields of info as the caller set them.
    info.hosts = hosts_;
  }

 private:
  static std::vector<std::shared_ptr<FakeTelemetryRecord>> Cast(const TelemetryRecordList& records) {
    std::vector<std::shared_ptr<FakeTelemetryRecord>> out;
    // The cast is unchecked: each record must have come from CreateRecord, or be null, which stays
    // null.
    for (const auto& r : records) out.push_back(std::static_pointer_cast<FakeTelemetryRecord>(r));
    return out;
  }

  // Guards the four containers below. It is not recursive, so a method holding it must not call
  // another one that locks.
  std::mutex lock_;
  std::vector<std::wstring> hosts_;
  std::set<int32_t> refused_;
  std::vector<Event> events_;
  std::vector<Sample> samples_;
};

}  // namespace wnet_test
