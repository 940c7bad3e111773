/*
 * Exercises the process-wide event log through its writers: when an entry is kept, which identity
 * it carries, and what happens at capacity and with several writing threads. Writers add entries
 * and the tests read them back with Snapshot. The log, its capturing switch and the settings
 * overrides outlive a single test, so the fixture puts them back around each one.
 */
#include "veklib/event_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "settings/settings.h"
#include "veklib/clock.h"

namespace {

using ns_event_log::EventLog;
using ns_event_log::EventLogWithSource;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventLog::Get()->ResetCapturing();
    // TearDown leaves the entries in place, so they have to be dropped here before a test counts
    // its own.
    EventLog::Get()->Clear();
    platform::settings::ClearOverrides();
  }
  void TearDown() override {
    EventLog::Get()->ResetCapturing();
    platform::settings::ClearOverrides();
  }
};

TEST_F(EventLogTest, CapturingFollowsSettingsUntilOverridden) {
  EXPECT_TRUE(ns_event_log::IsCapturing());  // default on
  platform::settings::Set("event_log.capturing", false);
  EXPECT_FALSE(ns_event_log::IsCapturing());
  // The explicit switch beats the setting, which is still false; after ResetCapturing that false
  // shows again, not the default.
  EventLog::Get()->SetCapturing(true);
  EXPECT_TRUE(ns_event_log::IsCapturing());
  EventLog::Get()->ResetCapturing();
  EXPECT_FALSE(ns_event_log::IsCapturing());
}

TEST_F(EventLogTest, EntriesAreKeptOnlyWhileCapturing) {
  EventLogWithSource source(3);
  EventLog::Get()->SetCapturing(false);
  source.SetPendingEvent(5);
  EXPECT_FALSE(source.AddEntry(76, 16, ns_event_log::EventLogPhase_Begin));
  EXPECT_EQ(source.GetPendingEvent(), 0);  // cleared even when the log is not capturing
  EXPECT_TRUE(EventLog::Get()->Snapshot().empty());

  EventLog::Get()->SetCapturing(true);
  // A fixed clock makes the entry's time exact. The real clock returns before the first ASSERT,
  // which could leave the test early.
  Vek::clock::UseManualClock(1'700'000'000'000'000);
  // This overload passes no sub-source type, so the entry carries the one the writer remembered.
  EXPECT_TRUE(source.AddEntry(77, ns_event_log::EventLogPhase_End, Vek::WValue::Dict().Set("code", 200)));
  Vek::clock::UseRealClock();
  auto entries = EventLog::Get()->Snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 77);
  EXPECT_EQ(entries[0].phase, ns_event_log::EventLogPhase_End);
  EXPECT_EQ(entries[0].source.source_type, 3);
  EXPECT_EQ(entries[0].source.sub_source_type, 16);  // set by the first call, although not written
  EXPECT_EQ(entries[0].source.source_id, source.GetSource().source_id);
  EXPECT_EQ(entries[0].params.FindInt("code"), 200);
  EXPECT_EQ(entries[0].wall_micros, 1'700'000'000'000'000);
}

TEST_F(EventLogTest, DisabledWriterWritesNothingAndKeepsItsPendingWord) {
  EventLogWithSource source(4);
  source.SetDisabled(true);
  source.SetPendingEvent(9);
  // Being disabled differs from a log that is not capturing: the call changes nothing in the
  // writer, so 15 is not remembered and the pending 9 stays.
  EXPECT_FALSE(source.AddEntry(44, 15, ns_event_log::EventLogPhase_End));
  EXPECT_EQ(source.GetSubSourceType(), 0);
  EXPECT_EQ(source.GetPendingEvent(), 9);
  EXPECT_TRUE(EventLog::Get()->Snapshot().empty());
}

TEST_F(EventLogTest, UpdateSourceTakesOverAnotherIdentity) {
  EventLogWithSource client(4);
  EventLogWithSource runner(0);
  EXPECT_NE(client.GetSource().source_id, runner.GetSource().source_id);
  // Takes over the whole source, so entries of both writers can be matched as one activity.
  runner.UpdateSource(client.GetSource());
  EXPECT_EQ(runner.GetSource(), client.GetSource());
  EventLogWithSource copy(client);
  EXPECT_EQ(copy.GetSource(), client.GetSource());
}

TEST_F(EventLogTest, KeepsTheNewestEntriesWhenFullAndClears) {
  EventLogWithSource source(5);
  // Ten entries too many push out types 0 to 9, which leaves 10 as the oldest and total - 1 as the
  // newest.
  const int total = static_cast<int>(ns_event_log::kEventLogCapacity) + 10;
  for (int i = 0; i < total; ++i) source.AddEntry(i, ns_event_log::EventLogPhase_None);
  auto entries = EventLog::Get()->Snapshot();
  ASSERT_EQ(entries.size(), ns_event_log::kEventLogCapacity);
  EXPECT_EQ(entries.front().type, 10);
  EXPECT_EQ(entries.back().type, total - 1);
  EXPECT_EQ(EventLog::Get()->DroppedCount(), 10u);
  EventLog::Get()->Clear();
  EXPECT_TRUE(EventLog::Get()->Snapshot().empty());
}

TEST_F(EventLogTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own writer, so the threads meet only in the shared log.
      EventLogWithSource source(t);
      for (int i = 0; i < 500; ++i) source.AddEntry(i, ns_event_log::EventLogPhase_None);
    });
  }
  for (auto& t : threads) t.join();
  auto entries = EventLog::Get()->Snapshot();
  ASSERT_EQ(entries.size(), 2000u);
  // Numbers that rise by exactly one show that numbering and storing happen in the same order,
  // without gaps or repeats.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, entries[i - 1].sequence + 1);
}

}  // namespace
