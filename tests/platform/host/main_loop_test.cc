/*
 * Runs the host's main loop against the task manager: tasks posted to the main runner are executed
 * by the loop's turns while RunUntil or RunFor is active, on the thread that made the loop. The
 * task manager and the platform clock are shared by the whole process, so the fixture shuts down
 * the one and resets the other after each test. Timeouts given to the loop pass in real time,
 * while task delays follow the platform clock, which some tests move by hand.
 */
#include "host/main_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "veklib/clock.h"
#include "veklib/thread.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// True means only that the task was accepted; it runs when the loop turns. The manager is fetched
// on each call, so posting also works after an earlier manager has been shut down.
bool PostToMain(std::function<void()> fn, int64_t delay_ms = 0) {
  auto task = vorltask::CreateVorlTask(vorltask::TaskAttr{.name = "host-test", .delay_ms = delay_ms}, std::move(fn));
  return vorltask::GetQXTManager()->PostTask(vorltask::kMainThreadRunner, task);
}

class MainLoopTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local MainLoop is already gone.
  void TearDown() override {
    EXPECT_TRUE(vorltask::ShutdownQXTManager());
    Vek::clock::UseRealClock();
  }
};

TEST_F(MainLoopTest, RunsMainRunnerTasksOnItsThreadAndCallsIdleEachTurn) {
  MainLoop loop;
  EXPECT_EQ(vorltask::GetRunnerNameOfCurrentThread(), vorltask::kMainThreadRunner);
  EXPECT_EQ(Vek::VekGetMainThreadId(), Vek::VekGetCurrentThreadId());
  const auto self = std::this_thread::get_id();
  std::atomic<bool> done{false};
  // Needs no atomic: the task writes it on the loop's own thread, which is also the one that reads
  // it.
  std::thread::id ran_on;
  int idles = 0;
  loop.SetIdleCallback([&] { ++idles; });
  // Posted from another thread, as the library's workers do.
  std::thread poster([&] {
    PostToMain([&] {
      ran_on = std::this_thread::get_id();
      done = true;
    });
  });
  EXPECT_TRUE(loop.RunUntil([&] { return done.load(); }, 10s));
  poster.join();
  EXPECT_EQ(ran_on, self);
  EXPECT_GE(idles, 1);
  // Exactly one idle call per turn, whether or not the turn had a task to run.
  EXPECT_EQ(static_cast<size_t>(idles), loop.turns());
}

TEST_F(MainLoopTest, AnyThreadThatMakesTheLoopBecomesTheMainThread) {
  uint64_t loop_thread = 0;
  bool ran_there = false;
  std::thread other([&] {
    MainLoop loop;
    loop_thread = Vek::VekGetCurrentThreadId();
    PostToMain([&] { ran_there = vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner; });
    loop.RunUntil([&] { return ran_there; }, 10s);
  });
  // After the join, the plain variables written by the other thread can be read here.
  other.join();
  EXPECT_TRUE(ran_there);
  // The main thread id stays with the thread that made the loop, even after both loop and thread
  // have ended.
  EXPECT_EQ(Vek::VekGetMainThreadId(), loop_thread);
  EXPECT_NE(Vek::VekGetMainThreadId(), Vek::VekGetCurrentThreadId());
  EXPECT_EQ(vorltask::GetRunnerNameOfCurrentThread(), "");
}

TEST_F(MainLoopTest, RunUntilAnswersFalseAfterItsBound) {
  MainLoop loop;
  int idles = 0;
  loop.SetIdleCallback([&] { ++idles; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 120ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 120ms);
  EXPECT_LT(elapsed, 5s);
  // Two turns within 120 ms mean that the loop splits its wait by the idle interval and does not
  // sleep through to the deadline.
  EXPECT_GE(idles, 2) << "the heartbeat keeps beating while nothing else happens";
}

TEST_F(MainLoopTest, ConditionAlreadyTrueReturnsAtOnceWithoutATurn) {
  MainLoop loop;
  EXPECT_TRUE(loop.RunUntil([] { return true; }, 10s));
  // Zero turns shows that the condition is tested before the first turn, not after it.
  EXPECT_EQ(loop.turns(), 0u);
}

TEST_F(MainLoopTest, DelayedTaskOnManualClockFiresWhenAnotherThreadAdvancesIt) {
  Vek::clock::UseManualClock(0);
  MainLoop loop;
  loop.SetIdleInterval(10s);  // only the clock's advance can end the wait in time
  bool fired = false;
  // Due at 120'000 ms on the manual clock, which is exactly the 120'000'000 microseconds the
  // advancer adds later.
  ASSERT_TRUE(PostToMain([&] { fired = true; }, 120'000));
  // The 30 ms run out in real time while the manual clock stands at 0, so the task is not yet due.
  EXPECT_FALSE(loop.RunUntil([&] { return fired; }, 30ms));
  std::thread advancer([] { Vek::clock::Advance(120'000'000); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.RunUntil([&] { return fired; }, 20s));
  // The idle interval is 10 s, so finishing in under 5 s shows that the clock's advance itself
  // woke the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  advancer.join();
}

TEST_F(MainLoopTest, LongestTimeoutStillWaitsForTheCondition) {
  Vek::clock::UseManualClock(0);
  MainLoop loop;
  loop.SetIdleInterval(10s);
  bool fired = false;
  ASSERT_TRUE(PostToMain([&] { fired = true; }, 1'000));
  // The clock moves only after the first turn, so an overflowing deadline would end the run then.
  std::atomic<bool> turned{false};
  loop.SetIdleCallback([&] { turned = true; });
  std::thread advancer([&] {
    // Bounds the spin in real time, so the join below cannot hang if the loop never takes a turn.
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!turned && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    Vek::clock::Advance(1'000'000);
  });
  // Adding this maximum to the current time does not fit the clock's range; a deadline wrapped
  // into the past would make this return false before the task is due.
  EXPECT_TRUE(loop.RunUntil([&] { return fired; }, std::chrono::milliseconds::max()));
  advancer.join();
}

TEST_F(MainLoopTest, RunForKeepsRunningTasksThatRepost) {
  MainLoop loop;
  int count = 0;
  // Captures itself by reference to post itself again, so step and count must live until the last
  // run. Runs 1 to 4 repost and the fifth does not, which leaves count at 5.
  std::function<void()> step = [&] {
    if (++count < 5) PostToMain(step);
  };
  ASSERT_TRUE(PostToMain(step));
  loop.RunFor(500ms);  // room for a loaded machine; five short tasks need far less
  EXPECT_EQ(count, 5);
}

TEST_F(MainLoopTest, LoopsNestInsideATask) {
  MainLoop loop;
  bool inner = false;
  bool outer = false;
  ASSERT_TRUE(PostToMain([&] {
    PostToMain([&] { inner = true; });
    // Blocks inside a running task, so the nested loop must itself take the inner task from the
    // queue. If it could not, this would time out and outer would stay false.
    outer = loop.RunUntil([&] { return inner; }, 10s);
  }));
  EXPECT_TRUE(loop.RunUntil([&] { return outer; }, 10s));
  EXPECT_TRUE(inner);
}

TEST_F(MainLoopTest, KeepsWorkingAfterTheTaskManagerIsMadeAgain) {
  MainLoop loop;
  // The loop outlives the manager it started with; if it held on to that one, it would never see
  // the task posted below.
  ASSERT_TRUE(vorltask::ShutdownQXTManager());
  bool ran = false;
  ASSERT_TRUE(PostToMain([&] { ran = true; }));  // a new manager, made on this thread
  EXPECT_TRUE(loop.RunUntil([&] { return ran; }, 10s));
}

}  // namespace
}  // namespace host
