/*
 * Adds up scoped events by type in one process-wide map behind one mutex. An event keeps its
 * parameters and start time to itself until its destructor, which adds the span and moves the
 * parameters over those of the type's previous event. Readers get a copy made under the lock, so a
 * later reset does not affect it.
 */
#include "veklib/perf_event.h"

#include <mutex>
#include <utility>

namespace Vek {
namespace {

std::mutex& TotalsLock() {
  static std::mutex lock;
  return lock;
}

std::map<int, CVekPerfTelemetryEventWStack::Total>& Totals() {
  static std::map<int, CVekPerfTelemetryEventWStack::Total> totals;
  return totals;
}

}  // namespace

CVekPerfTelemetryEventWStack::CVekPerfTelemetryEventWStack(int type, std::map<int, int64_t> intParams,
                                                           std::map<int, std::string> textParams, std::string text)
    : type_(type),
      int_params_(std::move(intParams)),
      text_params_(std::move(textParams)),
      text_(std::move(text)),
      opened_(Time::Now()) {}

CVekPerfTelemetryEventWStack::~CVekPerfTelemetryEventWStack() {
  const int64_t span = (Time::Now() - opened_).InMicroseconds();
  std::lock_guard guard(TotalsLock());
  Total& total = Totals()[type_];
  ++total.count;
  // A negative span counts as 0, so one event cannot lower the sum.
  total.elapsed_us += span > 0 ? span : 0;
  total.last_int_params = std::move(int_params_);
  total.last_text_params = std::move(text_params_);
  total.last_text = std::move(text_);
}

CVekPerfTelemetryEventWStack::Total CVekPerfTelemetryEventWStack::TotalOf(int type) {
  std::lock_guard guard(TotalsLock());
  auto it = Totals().find(type);
  return it != Totals().end() ? it->second : Total();
}

void CVekPerfTelemetryEventWStack::ResetTotals() {
  std::lock_guard guard(TotalsLock());
  Totals().clear();
}

}  // namespace Vek
