// Performance-telemetry scopes: a CVekPerfTelemetryStacks on the stack measures the real time from
// its construction to its destruction and adds it to the in-memory totals of its (category, name)
// pair. Scopes nest per thread; the totals are what a host's performance reporter would read.
//
// Thread affinity: a scope is constructed and destroyed on one thread; the totals are shared and
// locked, so scopes on any thread and readers on any thread may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vek {

class CVekPerfTelemetryStacks {
 public:
  // `category` and `name` must outlive the scope (literals, as every caller passes).
  CVekPerfTelemetryStacks(const char* category, const char* name);
  ~CVekPerfTelemetryStacks();
  CVekPerfTelemetryStacks(const CVekPerfTelemetryStacks&) = delete;
  CVekPerfTelemetryStacks& operator=(const CVekPerfTelemetryStacks&) = delete;

  // What the finished scopes of one (category, name) pair added up to.
  struct Total {
    std::string category;
    std::string name;
    uint64_t count = 0;
    std::chrono::nanoseconds elapsed{0};
    size_t deepest = 0;  // the largest nesting depth seen (1 for an outermost scope)
  };
  static std::vector<Total> Totals();
  static void ResetTotals();

 private:
  const char* category_;
  const char* name_;
  size_t depth_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace Vek
