/*
 * Checks the thread wrapper and the freeze monitor, which reports a scope that stays open past its
 * time limit. A worker opens a watched scope on its own thread, the test moves a manual clock past
 * the limit, and the report comes back through OnThreadFreezeDetected as text that parses into a
 * state context. Flags with bounded waits carry the hand-offs, so a missing signal ends a wait
 * instead of hanging the run. The worker must have entered its scope before the clock is advanced,
 * or the scope's time would start after the advance.
 */
#include "veklib/thread.h"
#include "veklib/thread_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/clock.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

// A flag that one thread raises and another waits for, with a bound.
class Flag {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  // Answers whether the flag went up in time. A raised flag stays up, so a Wait that begins after
  // Raise returns at once and no signal is lost.
  bool Wait(std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return up_; });
  }
  bool IsUp() {
    std::lock_guard<std::mutex> lock(mu_);
    return up_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

TEST(CThreadTest, RunsTheRunnableOnItsOwnThread) {
  struct Body : Vek::IThread {
    Vek::CThread* thread = nullptr;
    bool was_current = false;
    bool watched = true;
    void ThreadProc() override {
      was_current = thread->IsCurrentThread();
      watched = Vek::CurrentMonitoredThread() != nullptr;
    }
  } body;
  Vek::CThread thread;
  // The pointer is stored before Create starts the thread and the results are read only after
  // Join, so the plain fields of body need no lock.
  body.thread = &thread;
  EXPECT_FALSE(thread.Create(nullptr));
  ASSERT_TRUE(thread.Create(&body, Vek::VekThread_Priority_High, "a-very-long-thread-name"));
  EXPECT_TRUE(thread.IsValid());
  EXPECT_FALSE(thread.Create(&body));  // one thread per object
  EXPECT_FALSE(thread.IsCurrentThread());
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.IsValid());
  EXPECT_TRUE(body.was_current);
  EXPECT_FALSE(body.watched);
  EXPECT_EQ(thread.GetPriority(), 1);
  EXPECT_FALSE(thread.Join());
}

TEST(CThreadTest, MainThreadIdDefaultsToTheInitialThread) {
  EXPECT_EQ(Vek::VekGetMainThreadId(), Vek::VekGetCurrentThreadId());
  Vek::VekSetMainThreadId(12345);
  EXPECT_EQ(Vek::VekGetMainThreadId(), 12345u);
  Vek::VekSetMainThreadId(0);  // back to the default for later tests in this process
}

TEST(MonitorStateContext, MessageRoundTrips) {
  Vek::MonitorStateContext_s context("PrepareToExecute", 5100);
  context.SetValue("request_url", "https://h\xC3\xA9st/a?b=*****");
  Vek::MonitorStateContext_s back;
  // The line number was given as an integer but comes back as the text "5100".
  ASSERT_TRUE(back.fromMessage(context.toMessage()));
  EXPECT_EQ(back.GetValue("Function"), "PrepareToExecute");
  EXPECT_EQ(back.GetValue("Line"), "5100");
  EXPECT_EQ(back.GetValue("request_url"), "https://h\xC3\xA9st/a?b=*****");
  EXPECT_FALSE(back.fromMessage(L"not json"));
  // Being valid JSON is not enough: this object has a numeric Line and no Function, and it is
  // refused as well.
  EXPECT_FALSE(back.fromMessage(L"{\"Line\": 5}"));
  EXPECT_EQ(back.GetValue("Line"), "5100");  // untouched by the refused messages
}

TEST(ThreadMonitor, ScopeOnAnUnmonitoredThreadWatchesNothing) {
  Vek::ThreadMonitorInScope scope(Vek::MonitorStateContext_s("Execute", 140), Vek::TimeDelta::FromSeconds(1));
  EXPECT_FALSE(scope.IsWatching());
}

// A monitored worker that holds one watched scope open until told to leave.
class FrozenWorker : public Vek::IThread {
 public:
  explicit FrozenWorker(int64_t limit_micros) : limit_micros_(limit_micros) {}

  void ThreadProc() override {
    Vek::MonitorStateContext_s context("Execute", 140);
    context.SetValue("request_url", "https://example.test/path");
    {
      Vek::ThreadMonitorInScope watch(context, limit_micros_);
      watching = watch.IsWatching();
      entered.Raise();
      leave.Wait();
      // closing goes up just before the scope's destructor runs and closed just after it, so
      // closing up with closed still down means the destructor has not finished.
      closing.Raise();
    }
    closed.Raise();
    {
      // A scope that ends in time is never reported.
      Vek::ThreadMonitorInScope quick(Vek::MonitorStateContext_s("Quick", 1), limit_micros_);
    }
  }
  // Called while the worker is still blocked inside its scope, hence on another thread, which is
  // why messages_ needs mu_. The lock is released before reported is raised and before the waits
  // below, so the test can call Messages() meanwhile.
  void OnThreadFreezeDetected(const Vek::CStringT<wchar_t>& message) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(message);
    }
    reported.Raise();
    if (hold_report_) {
      closing.Wait();
      // The worker is now destroying its scope; that must wait for this report to return.
      closed_during_report_ = closed.Wait(300ms);
    }
  }
  std::vector<Vek::CStringT<wchar_t>> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

  Flag entered, leave, closing, closed, reported;
  bool watching = false;
  // Read without a lock, so it has to be set before the thread is created.
  bool hold_report_ = false;
  bool closed_during_report_ = false;

 private:
  const int64_t limit_micros_;
  std::mutex mu_;
  std::vector<Vek::CStringT<wchar_t>> messages_;
};

class ThreadMonitorManual : public ::testing::Test {
 protected:
  void SetUp() override { Vek::clock::UseManualClock(1'000'000'000'000); }
  void TearDown() override { Vek::clock::UseRealClock(); }
};

TEST_F(ThreadMonitorManual, ReportsAFrozenScopeOnceWhenTheClockPassesItsLimit) {
  FrozenWorker worker(5'000'000);
  Vek::CThreadWithMonitor thread;
  ASSERT_TRUE(thread.CreateWithMonitor(&worker, Vek::VekThread_Priority_Normal, "frozen"));
  ASSERT_TRUE(worker.entered.Wait());
  EXPECT_TRUE(worker.watching);

  Vek::clock::Advance(4'999'999);
  // The clock is one microsecond short of the limit. Without the sync, an empty list could just
  // mean that the monitor had not looked yet.
  ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
  EXPECT_TRUE(worker.Messages().empty());

  // The scope's age is now exactly 5'000'000, so reaching the limit is enough to be reported. The
  // further minute below must not bring a second report for the same scope.
  Vek::clock::Advance(1);
  ASSERT_TRUE(worker.reported.Wait());
  Vek::clock::Advance(60'000'000);
  ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
  auto messages = worker.Messages();
  ASSERT_EQ(messages.size(), 1u);
  Vek::MonitorStateContext_s context;
  ASSERT_TRUE(context.fromMessage(messages[0]));
  EXPECT_EQ(context.GetValue("Function"), "Execute");
  EXPECT_EQ(context.GetValue("Line"), "140");
  EXPECT_EQ(context.GetValue("request_url"), "https://example.test/path");

  worker.leave.Raise();
  ASSERT_TRUE(thread.Join());
  Vek::clock::Advance(60'000'000);
  ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
  EXPECT_EQ(worker.Messages().size(), 1u);  // the quick scope was never reported
}

TEST_F(ThreadMonitorManual, ClosingAScopeWaitsForItsRunningReport) {
  FrozenWorker worker(1'000'000);
  worker.hold_report_ = true;
  Vek::CThreadWithMonitor thread;
  ASSERT_TRUE(thread.CreateWithMonitor(&worker));
  ASSERT_TRUE(worker.entered.Wait());
  Vek::clock::Advance(2'000'000);
  ASSERT_TRUE(worker.reported.Wait());
  // The worker is let go only once the report is running; raising leave earlier could close the
  // scope before a report had begun.
  worker.leave.Raise();
  ASSERT_TRUE(worker.closed.Wait());
  ASSERT_TRUE(thread.Join());
  EXPECT_FALSE(worker.closed_during_report_);
}

TEST(ThreadMonitorReal, ReportsOnTheRealClockToo) {
  FrozenWorker worker(20'000);  // 20 ms
  Vek::CThreadWithMonitor thread;
  ASSERT_TRUE(thread.CreateWithMonitor(&worker));
  ASSERT_TRUE(worker.entered.Wait());
  EXPECT_TRUE(worker.reported.Wait());
  worker.leave.Raise();
  ASSERT_TRUE(thread.Join());
}

}  // namespace
