/*
 * Drives a worker thread obtained from the thread manager: messages enter its bounded queue by
 * post or send, their handlers run on the worker, and a timer attached to it calls a sink. The
 * fixture spawns one worker for each test and stops it by type afterwards. A gate holds a message
 * inside its handler, so a test can fill the queue or outlast a send. Two tests put the platform
 * clock under manual control, and teardown restores the real one.
 */
#include "ambit/xqv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "veklib/clock.h"
#include "veklib/thread.h"

namespace {

using xqv::make_ref;
using xqv::ref_auto_ptr;
using xqv::thread_mgr_t;
using xqv::thread_msg_t;
using xqv::thread_wrapper_t;

constexpr uint32_t kTestType = 9001;

// A gate a test opens to let a message finish.
struct Gate {
  // Guards both flags. One condition variable serves both directions, so every wait needs its
  // predicate to tell the two events apart.
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    cv.notify_all();
  }
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure here.
  void WaitEntered() {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  // Reports entry before blocking, so WaitEntered returns while the message is still in its
  // handler. The result of the wait is ignored: a gate that is never opened lets the worker go
  // after 10 seconds instead of hanging teardown.
  void Pass() {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(10), [&] { return open; });
  }
};

// Borrows its counters and gate from the test's stack, so they must outlive the message, even one
// whose send has timed out.
struct CountMsg : thread_msg_t {
  CountMsg(std::atomic<int>* c, std::atomic<uint64_t>* tid, Gate* g = nullptr)
      : thread_msg_t(1), count(c), thread_id(tid), gate(g) {}
  void on_message() override {
    if (gate != nullptr) gate->Pass();
    if (thread_id != nullptr) thread_id->store(Vek::VekGetCurrentThreadId());
    // Counted last, so a message held at the gate is not in the count and a counted one has
    // already stored its thread id.
    count->fetch_add(1);
  }
  std::atomic<int>* count;
  std::atomic<uint64_t>* thread_id;
  Gate* gate;
};

class XqvThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = thread_mgr_t::instance(true)->spawn(0, 4, kTestType, true, "xqv.test", 0, false, nullptr);
    ASSERT_NE(thread_, nullptr);
  }
  void TearDown() override {
    // The result is the number of threads stopped; 1 shows that the worker was still registered
    // under this type and that no other was.
    EXPECT_EQ(thread_mgr_t::instance(false)->stop_threads_by_type(kTestType), 1);
    Vek::clock::UseRealClock();
  }
  thread_wrapper_t* thread_ = nullptr;
};

TEST_F(XqvThreadTest, SendRunsOnTheWorkerAndFindByTypeFindsIt) {
  EXPECT_EQ(thread_mgr_t::instance(true)->find_by_type(kTestType), thread_);
  std::atomic<int> count{0};
  std::atomic<uint64_t> tid{0};
  ASSERT_EQ(thread_->send_msg(make_ref<CountMsg>(&count, &tid), 10000), xqv::kThreadMsgOk);
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(tid.load(), thread_->thread_id());
  EXPECT_NE(tid.load(), Vek::VekGetCurrentThreadId());
}

TEST_F(XqvThreadTest, SendTimesOutOnThePlatformClockAndTheLateMessageStillRuns) {
  // The send measures its 5000 ms on this clock, which stands still until the advancer moves it by
  // 6000 * 1000 microseconds, or 6 seconds.
  Vek::clock::UseManualClock(1700000000000000);
  Gate gate;
  std::atomic<int> count{0};
  std::thread advancer([&] {
    // The clock moves only once the handler is blocked at the gate; until then the message could
    // still finish or not yet be queued.
    gate.WaitEntered();
    Vek::clock::Advance(6000 * 1000);
  });
  int rv = thread_->send_msg(make_ref<CountMsg>(&count, nullptr, &gate), 5000);
  advancer.join();
  EXPECT_EQ(rv, xqv::kThreadMsgTimeout);
  // The late message still points at gate and count on this stack. The next send returns only
  // after it has run, so the locals can then go away.
  gate.Open();
  // The queue kept the message alive: a later send completes after it.
  ASSERT_EQ(thread_->send_msg(make_ref<CountMsg>(&count, nullptr), 10000), xqv::kThreadMsgOk);
  EXPECT_EQ(count.load(), 2);
}

TEST_F(XqvThreadTest, QueueBoundRefusesPostsAndStopReleasesPending) {
  Gate gate;
  std::atomic<int> count{0};
  ASSERT_EQ(thread_->post_msg(make_ref<CountMsg>(&count, nullptr, &gate)), xqv::kThreadMsgOk);
  // The first message must have left the queue for its handler; otherwise it would take one of the
  // four places and the last post in the loop would be refused.
  gate.WaitEntered();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(thread_->post_msg(make_ref<CountMsg>(&count, nullptr)), xqv::kThreadMsgOk);
  EXPECT_EQ(thread_->post_msg(make_ref<CountMsg>(&count, nullptr)), xqv::kThreadMsgFull);
  // The queue is still full here, so this result also shows that a null message is rejected before
  // the bound is looked at.
  EXPECT_EQ(thread_->post_msg(nullptr), xqv::kThreadMsgInvalid);
  gate.Open();
  // The queue drains once the gate is open; until then a send may still find it full.
  int rv = xqv::kThreadMsgFull;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rv == xqv::kThreadMsgFull && std::chrono::steady_clock::now() < deadline) {
    rv = thread_->send_msg(make_ref<CountMsg>(&count, nullptr), 10000);
    if (rv == xqv::kThreadMsgFull) std::this_thread::yield();
  }
  ASSERT_EQ(rv, xqv::kThreadMsgOk);
  // One gated message, four queued ones and the final send make 6; the refused posts and sends
  // never ran.
  EXPECT_EQ(count.load(), 6);
}

struct TickSink : xqv::timer_sink_it {
  // Stops the timer from within its own callback on the second tick, with the lock held until
  // stop() has returned.
  void on_timer(xqv::timer_elem_t* timer) override {
    std::lock_guard<std::mutex> g(lock);
    ++ticks;
    if (ticks == 2) timer->stop();
    cv.notify_all();
  }
  std::mutex lock;
  std::condition_variable cv;
  int ticks = 0;
};

TEST_F(XqvThreadTest, TimerTicksWhenThePlatformClockMoves) {
  Vek::clock::UseManualClock(1700000000000000);
  TickSink sink;
  xqv::timer_elem_t timer(thread_, &sink);
  ASSERT_TRUE(timer.start(1000, true));
  EXPECT_TRUE(timer.is_running());
  std::atomic<int> count{0};
  // A round trip through the queue: the worker has looked at its timers and found none due.
  ASSERT_EQ(thread_->send_msg(make_ref<CountMsg>(&count, nullptr), 10000), xqv::kThreadMsgOk);
  {
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_EQ(sink.ticks, 0);
  }
  // One period of 1000 * 1000 microseconds at a time, each followed by a wait for its tick, so two
  // periods cannot merge into a single tick.
  for (int expected = 1; expected <= 2; ++expected) {
    Vek::clock::Advance(1000 * 1000);
    std::unique_lock<std::mutex> g(sink.lock);
    ASSERT_TRUE(sink.cv.wait_for(g, std::chrono::seconds(10), [&] { return sink.ticks >= expected; }));
  }
  // The second tick was seen under the sink's lock, which on_timer releases only after stop()
  // returns, so this check does not race with the worker.
  EXPECT_FALSE(timer.is_running());
  EXPECT_EQ(xqv::ticks_drv_t::elapsed(xqv::ticks_drv_t::now()), 0u);
  // The timer has already stopped itself; a second stop must be accepted too.
  timer.stop();
}

}  // namespace
