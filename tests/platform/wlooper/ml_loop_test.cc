#include "wlooper/ml_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/main_loop.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// What a handle's data points at: counts calls, records where they ran, and can hold a call open.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int finished = 0;
  std::thread::id last_thread;
  std::string last_runner;
  bool hold = false;      // while true, a call waits inside the callback
  bool inside = false;    // a call is waiting inside
  bool free_self = false; // the next call frees its own handle
  bool repost = false;    // the next call posts its handle again (once)

  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kBound, pred);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
};

void OnAsync(ml_async_t* handle) {
  auto* probe = static_cast<Probe*>(ml_async_get_data(handle));
  std::unique_lock<std::mutex> lock(probe->mu);
  ++probe->calls;
  probe->last_thread = std::this_thread::get_id();
  probe->last_runner = vorltask::GetRunnerNameOfCurrentThread();
  probe->inside = true;
  probe->cv.notify_all();
  probe->cv.wait_for(lock, kBound, [&] { return !probe->hold; });
  probe->inside = false;
  const bool free_self = std::exchange(probe->free_self, false);
  const bool repost = std::exchange(probe->repost, false);
  lock.unlock();
  if (repost) ml_async_post(handle);
  if (free_self) ml_async_free(handle);
  lock.lock();
  ++probe->finished;
  probe->cv.notify_all();
}

class WLooperTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(vorltask::ShutdownQXTManager()); }
};

TEST_F(WLooperTest, MainRunnerKindCallsBackOnTheMainThreadFoldingEarlierPosts) {
  host::MainLoop loop;
  ml_loop_t* ml = ml_loop_create(ML_LOOP_KIND_MAIN_RUNNER);
  ASSERT_NE(ml, nullptr);
  Probe probe;
  ml_async_t* handle = ml_async_create(ml, &OnAsync);
  ASSERT_NE(handle, nullptr);
  ml_async_set_data(handle, &probe);
  EXPECT_EQ(ml_async_get_data(handle), &probe);

  // Several posts, from this and another thread, before the loop turns: one call.
  EXPECT_EQ(ml_async_post(handle), 0);
  std::thread([handle] { EXPECT_EQ(ml_async_post(handle), 0); }).join();
  EXPECT_EQ(ml_async_post(handle), 0);
  EXPECT_EQ(probe.calls, 0) << "never inside the post";
  EXPECT_TRUE(loop.RunUntil([&] { return probe.finished == 1; }, kBound));
  loop.RunFor(20ms);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.last_thread, std::this_thread::get_id());
  EXPECT_EQ(probe.last_runner, vorltask::kMainThreadRunner);

  // A post made during the call brings exactly one more.
  probe.repost = true;
  EXPECT_EQ(ml_async_post(handle), 0);
  EXPECT_TRUE(loop.RunUntil([&] { return probe.finished == 3; }, kBound));
  loop.RunFor(20ms);
  EXPECT_EQ(probe.calls, 3);

  ml_async_free(handle);
  ml_loop_release(ml);
}

TEST_F(WLooperTest, OwnThreadKindCallsBackOnItsThreadAndFoldsPostsMadeWhileBusy) {
  ml_loop_t* ml = ml_loop_create(0);
  ASSERT_NE(ml, nullptr);
  Probe probe;
  ml_async_t* handle = ml_async_create(ml, &OnAsync);
  ml_async_set_data(handle, &probe);
  probe.hold = true;
  ASSERT_EQ(ml_async_post(handle), 0);
  ASSERT_TRUE(probe.WaitFor([&] { return probe.inside; }));
  // While the first call is held open, many posts from many threads: one more call.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([handle] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(ml_async_post(handle), 0);
    });
  }
  for (auto& p : posters) p.join();
  probe.Release();
  ASSERT_TRUE(probe.WaitFor([&] { return probe.finished == 2; }));
  // A later post on an idle loop is a fresh call, which also shows nothing else was pending.
  ASSERT_EQ(ml_async_post(handle), 0);
  ASSERT_TRUE(probe.WaitFor([&] { return probe.finished == 3; }));
  EXPECT_EQ(probe.calls, 3);
  EXPECT_NE(probe.last_thread, std::this_thread::get_id());
  EXPECT_EQ(probe.last_runner, "");
  ml_async_free(handle);
  ml_loop_release(ml);
}

TEST_F(WLooperTest, FreeFromAnotherThreadWaitsForTheRunningCallback) {
  ml_loop_t* ml = ml_loop_create(1);
  Probe probe;
  ml_async_t* handle = ml_async_create(ml, &OnAsync);
  ml_async_set_data(handle, &probe);
  probe.hold = true;
  ASSERT_EQ(ml_async_post(handle), 0);
  ASSERT_TRUE(probe.WaitFor([&] { return probe.inside; }));
  ASSERT_EQ(ml_async_post(handle), 0);  // due after the running call; the free must cancel it
  std::thread releaser([&probe] {
    std::this_thread::sleep_for(20ms);  // time for a wrong free to return early
    probe.Release();
  });
  ml_async_free(handle);
  {
    std::lock_guard<std::mutex> lock(probe.mu);
    EXPECT_EQ(probe.finished, 1) << "free returned while the callback still ran";
  }
  releaser.join();
  ml_loop_release(ml);  // joins the loop thread: any further call would have happened by now
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(WLooperTest, FreeFromInsideTheCallbackReturnsAtOnceAndEndsTheHandle) {
  ml_loop_t* ml = ml_loop_create(2);
  Probe probe;
  ml_async_t* handle = ml_async_create(ml, &OnAsync);
  ml_async_set_data(handle, &probe);
  probe.free_self = true;
  ASSERT_EQ(ml_async_post(handle), 0);
  ASSERT_TRUE(probe.WaitFor([&] { return probe.finished == 1; }));
  ml_loop_release(ml);
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(WLooperTest, NoCallbackAfterFreeOnTheMainRunner) {
  host::MainLoop loop;
  ml_loop_t* ml = ml_loop_create(ML_LOOP_KIND_MAIN_RUNNER);
  Probe probe;
  Probe other;
  ml_async_t* freed = ml_async_create(ml, &OnAsync);
  ml_async_t* kept = ml_async_create(ml, &OnAsync);
  ml_async_set_data(freed, &probe);
  ml_async_set_data(kept, &other);
  ASSERT_EQ(ml_async_post(freed), 0);
  ml_async_free(freed);
  ASSERT_EQ(ml_async_post(kept), 0);
  EXPECT_TRUE(loop.RunUntil([&] { return other.finished == 1; }, kBound));
  EXPECT_EQ(probe.calls, 0);
  ml_async_free(kept);
  ml_loop_release(ml);
}

TEST_F(WLooperTest, ReleasedLoopDropsDueCallsAndRefusesPosts) {
  host::MainLoop loop;
  for (int kind : {static_cast<int>(ML_LOOP_KIND_MAIN_RUNNER), 3}) {
    SCOPED_TRACE(kind);
    ml_loop_t* ml = ml_loop_create(kind);
    Probe probe;
    ml_async_t* handle = ml_async_create(ml, &OnAsync);
    ml_async_set_data(handle, &probe);
    if (kind == ML_LOOP_KIND_MAIN_RUNNER) {
      ASSERT_EQ(ml_async_post(handle), 0);  // due, not yet run
    }
    ml_loop_release(ml);
    EXPECT_EQ(ml_async_post(handle), -1);
    loop.RunFor(20ms);
    EXPECT_EQ(probe.calls, 0);
    ml_async_free(handle);
  }
}

TEST_F(WLooperTest, CallDroppedByAManagerShutdownDoesNotSwallowLaterPosts) {
  ml_loop_t* ml = ml_loop_create(ML_LOOP_KIND_MAIN_RUNNER);
  Probe probe;
  ml_async_t* handle = ml_async_create(ml, &OnAsync);
  ml_async_set_data(handle, &probe);
  {
    host::MainLoop loop;
    ASSERT_EQ(ml_async_post(handle), 0);  // due, never run: the shutdown drops it
  }
  ASSERT_TRUE(vorltask::ShutdownQXTManager());
  host::MainLoop loop;  // a new manager
  ASSERT_EQ(ml_async_post(handle), 0);
  EXPECT_TRUE(loop.RunUntil([&] { return probe.finished == 1; }, kBound));
  EXPECT_EQ(probe.calls, 1);
  ml_async_free(handle);
  ml_loop_release(ml);
}

TEST_F(WLooperTest, BadArgumentsAreRefusedWithoutHarm) {
  EXPECT_EQ(ml_loop_create(-1), nullptr);
  EXPECT_EQ(ml_loop_create(5), nullptr);
  EXPECT_EQ(ml_async_create(nullptr, &OnAsync), nullptr);
  ml_loop_t* ml = ml_loop_create(0);
  EXPECT_EQ(ml_async_create(ml, nullptr), nullptr);
  EXPECT_EQ(ml_async_post(nullptr), -1);
  EXPECT_EQ(ml_async_get_data(nullptr), nullptr);
  ml_async_set_data(nullptr, nullptr);
  ml_async_free(nullptr);
  ml_loop_release(nullptr);
  ml_loop_release(ml);
}

}  // namespace
