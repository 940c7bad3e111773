/*
 * Times nested scopes and sums them by category and name in one locked registry. The constructor
 * raises a per-thread depth counter and reads the steady clock; the destructor undoes the depth
 * and merges the result into the shared totals. The depth is right only while scopes end on the
 * thread that began them.
 */
#include "veklib/perf_telemetry.h"

#include <map>
#include <mutex>
#include <utility>

namespace Vek {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, CVekPerfTelemetryStacks::Total> totals;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: scopes may end during exit
  return *registry;
}

// Scopes now open on this thread: an outermost scope gets depth 1, one inside it 2.
thread_local size_t t_depth = 0;

}  // namespace

CVekPerfTelemetryStacks::CVekPerfTelemetryStacks(const char* category, const char* name)
    : category_(category != nullptr ? category : ""),
      name_(name != nullptr ? name : ""),
      depth_(++t_depth),
      start_(std::chrono::steady_clock::now()) {}

CVekPerfTelemetryStacks::~CVekPerfTelemetryStacks() {
  // Read before taking the lock, so waiting for other threads is not measured.
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  --t_depth;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  Total& total = registry.totals[{category_, name_}];
  // A zero count marks an entry just created by the lookup, whose names are still blank.
  if (total.count == 0) {
    total.category = category_;
    total.name = name_;
  }
  ++total.count;
  total.elapsed += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (depth_ > total.deepest) total.deepest = depth_;
}

std::vector<CVekPerfTelemetryStacks::Total> CVekPerfTelemetryStacks::Totals() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::vector<Total> out;
  out.reserve(registry.totals.size());
  for (const auto& entry : registry.totals) out.push_back(entry.second);
  return out;
}

void CVekPerfTelemetryStacks::ResetTotals() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.totals.clear();
}

}  // namespace Vek
