// Performance-telemetry events that span a scope: a CVekPerfTelemetryEventWStack is opened at
// construction with its event type, an integer parameter map, a text parameter map and a text,
// and closed at destruction, when its span (on the platform clock) is added to the in-memory
// totals of its type. The totals are what a host's performance reporter would read.
//
// Thread affinity: an event is opened and closed on one thread; the totals are locked, so events
// on any thread and readers on any thread may run at once. Memory stays bounded: one record per
// event type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "veklib/vek_time.h"

namespace Vek {

class CVekPerfTelemetryEventWStack {
 public:
  CVekPerfTelemetryEventWStack(int type, std::map<int, int64_t> intParams, std::map<int, std::string> textParams,
                               std::string text);
  ~CVekPerfTelemetryEventWStack();
  CVekPerfTelemetryEventWStack(const CVekPerfTelemetryEventWStack&) = delete;
  CVekPerfTelemetryEventWStack& operator=(const CVekPerfTelemetryEventWStack&) = delete;

  // What the closed events of one type added up to, and the parameters of the last one.
  struct Total {
    uint64_t count = 0;
    int64_t elapsed_us = 0;
    std::map<int, int64_t> last_int_params;
    std::map<int, std::string> last_text_params;
    std::string last_text;
  };
  // The totals of `type` (all zero when none closed yet).
  static Total TotalOf(int type);
  static void ResetTotals();

 private:
  int type_;
  std::map<int, int64_t> int_params_;
  std::map<int, std::string> text_params_;
  std::string text_;
  Time opened_;
};

}  // namespace Vek
