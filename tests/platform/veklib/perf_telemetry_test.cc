/*
 * Opens nested timing scopes on two threads and checks the totals that are summed over both:
 * count, greatest depth and elapsed time for each category and name.
 */
#include "veklib/perf_telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// The result points into the given vector, so the caller must keep that vector alive while using
// it.
const Vek::CVekPerfTelemetryStacks::Total* Find(const std::vector<Vek::CVekPerfTelemetryStacks::Total>& all,
                                                const std::string& name) {
  for (const auto& total : all) {
    if (total.category == "perf.test" && total.name == name) return &total;
  }
  return nullptr;
}

TEST(PerfTelemetry, ScopesAddUpPerPairWithTheirNestingDepthOnEveryThread) {
  Vek::CVekPerfTelemetryStacks::ResetTotals();
  auto work = [] {
    for (int i = 0; i < 3; ++i) {
      Vek::CVekPerfTelemetryStacks outer("perf.test", "outer");
      // Destroyed before outer, as locals go in reverse order, so its time lies inside.
      Vek::CVekPerfTelemetryStacks inner("perf.test", "inner");
    }
  };
  std::thread other(work);
  work();
  // Joined first, so all scopes have ended: 2 threads of 3 rounds give 6.
  other.join();

  const auto totals = Vek::CVekPerfTelemetryStacks::Totals();
  const auto* outer = Find(totals, "outer");
  const auto* inner = Find(totals, "inner");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(outer->count, 6u);
  EXPECT_EQ(inner->count, 6u);
  EXPECT_EQ(outer->deepest, 1u);
  // Depth counts per thread; scopes open on the other thread do not add to it.
  EXPECT_EQ(inner->deepest, 2u);
  EXPECT_GE(outer->elapsed, inner->elapsed);  // each inner scope lies within its outer one

  Vek::CVekPerfTelemetryStacks::ResetTotals();
  EXPECT_EQ(Find(Vek::CVekPerfTelemetryStacks::Totals(), "outer"), nullptr);
}

}  // namespace
