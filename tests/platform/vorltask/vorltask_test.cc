/*
 * Exercises a task manager whose named runners run posted closures, with delays, repeats, keys for
 * bulk removal, completions and messages to subscribers. Thread runners work in the background and
 * report through a shared Board, while the main runner moves only when the test thread calls
 * RunMainThreadTasks. The fixture binds the main runner to the test thread first and shuts the
 * manager down at the end. Tests that need tasks to stay queued park the runner behind a Gate, and
 * often post a marker task whose run shows that the runner has got past the work queued before it.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "veklib/clock.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager.h"

namespace vorltask {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // every wait in these tests ends by then

// Shared state that tasks write and the test waits on.
class Board {
 public:
  void Push(std::string item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Returns a copy, so the test can look through it while tasks keep pushing.
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  size_t Count(const std::string& item) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(items_.begin(), items_.end(), item));
  }
  // Waits for at least n entries, so a surplus goes unnoticed here; tests that care compare
  // Items() or Count() afterwards.
  bool WaitForSize(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return items_.size() >= n; });
  }
  bool WaitForItem(const std::string& item) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return std::find(items_.begin(), items_.end(), item) != items_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A gate a task waits on, so the test can hold a runner busy while it queues more work.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up silently after kBound, so a test that fails before opening the gate does not hold the
  // runner for good.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Delays and periods are in milliseconds while the Vek clock counts microseconds: a delay of
// 20'000 here comes due after Advance(20'000'000).
std::shared_ptr<ITask> Task(std::function<void()> fn, QXTUniqueKey key = kQXTNoKey, int64_t delay_ms = 0,
                            int64_t repeat_ms = 0) {
  return CreateVorlTask(TaskAttr{.name = "test", .unique_key = key, .delay_ms = delay_ms, .repeat_ms = repeat_ms},
                        std::move(fn));
}

// Goes through GetQXTManager(), so it must not be used while the manager is disabled, when that
// call answers null.
bool Post(const std::string& runner, std::shared_ptr<ITask> task) { return GetQXTManager()->PostTask(runner, task); }

// Runs the main runner on the test thread until `done` holds.
bool PumpMainUntil(const std::function<bool()>& done) {
  // The deadline comes from the standard steady clock because the Vek clock may be manual and
  // stand still, in which case the loop would never time out.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunMainThreadTasks();
    // The short wait makes the loop look at done() again even when the condition depends on
    // another thread and no main-runner work arrives.
    WaitForMainThreadWork(5ms);
  }
  return true;
}

// Blocks the named runner until the returned gate opens; answers once the runner is inside.
std::shared_ptr<Gate> Block(const std::string& runner, Board& board) {
  // The gate is shared because the closure may outlive the caller's pointer. Waiting for "blocked"
  // matters: only when the runner is inside the closure are later posts sure to stay queued. Use
  // it once per Board, as a second call would find the first "blocked" entry and return early.
  // That entry also counts in Items() and in the sizes tests wait for.
  auto gate = std::make_shared<Gate>();
  EXPECT_TRUE(Post(runner, Task([gate, &board] {
    board.Push("blocked");
    gate->Wait();
  })));
  EXPECT_TRUE(board.WaitForItem("blocked"));
  return gate;
}

class VorlTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BindMainThreadRunner()); }
  // Runs after the test body has returned, when its locals are gone. Closures capture those locals
  // by reference, so a test must wait for or remove its tasks before it ends.
  void TearDown() override {
    EXPECT_TRUE(ShutdownQXTManager());
    Vek::clock::UseRealClock();
  }
};

TEST_F(VorlTaskTest, RunnerRunsTasksInPostOrder) {
  Board board;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(Post(kIoThreadRunner, Task([&board, i] { board.Push(std::to_string(i)); })));
  ASSERT_TRUE(board.WaitForSize(500));
  auto items = board.Items();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(items[i], std::to_string(i));
}

TEST_F(VorlTaskTest, PostedTaskNeverRunsInsideThePost) {
  // On the main runner, posting from the main thread itself.
  bool ran = false;
  ASSERT_TRUE(Post(kMainThreadRunner, Task([&ran] { ran = true; })));
  EXPECT_FALSE(ran);
  // The return value is the number of tasks run, so 1 also shows that nothing else was waiting.
  EXPECT_EQ(RunMainThreadTasks(), 1u);
  EXPECT_TRUE(ran);

  // On a thread runner, posting from a task of that runner: the inner task starts after the outer ends.
  Board board;
  // The inner task is posted before "outer-end" is pushed, so the order checked below shows that
  // the post only queued it.
  ASSERT_TRUE(Post(kDefParallelRunner, Task([&board] {
    Post(kDefParallelRunner, Task([&board] { board.Push("inner"); }));
    board.Push("outer-end");
  })));
  ASSERT_TRUE(board.WaitForSize(2));
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"outer-end", "inner"}));
}

TEST_F(VorlTaskTest, PostsFromManyThreadsKeepEachSendersOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  Board board;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&board, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Post(kIoThreadRunner, Task([&board, t, i] { board.Push(std::to_string(t) + ":" + std::to_string(i)); }));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(board.WaitForSize(kThreads * kPerThread));
  // next[t] is the number expected next from sender t. Senders may interleave freely: 0:0, 1:0,
  // 0:1 passes, while 0:1 ahead of 0:0 fails.
  std::vector<int> next(kThreads, 0);
  for (const std::string& item : board.Items()) {
    const int t = std::stoi(item.substr(0, item.find(':')));
    const int i = std::stoi(item.substr(item.find(':') + 1));
    ASSERT_EQ(i, next[t]) << item;
    ++next[t];
  }
}

TEST_F(VorlTaskTest, DelayedTaskRunsAfterLaterImmediateTasksAndNotBeforeItsDelay) {
  Board board;
  // Taken before the post, so the measured gap can only come out longer than the true delay, never
  // shorter. The 150 ms delay is compared as 150'000 microseconds.
  const int64_t posted = Vek::clock::MonotonicMicros();
  std::atomic<int64_t> ran_at{0};
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] {
                     ran_at = Vek::clock::MonotonicMicros();
                     board.Push("delayed");
                   },
                   kQXTNoKey, 150)));
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("immediate"); })));
  ASSERT_TRUE(board.WaitForSize(2));
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"immediate", "delayed"}));
  EXPECT_GE(ran_at.load() - posted, 150'000);
}

TEST_F(VorlTaskTest, ManualClockAdvanceFiresDelayedTasksWithoutWaiting) {
  Vek::clock::UseManualClock(1'700'000'000'000'000);
  Board board;
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("in-an-hour"); }, kQXTNoKey, 3'600'000)));
  bool main_ran = false;
  ASSERT_TRUE(Post(kMainThreadRunner, Task([&] { main_ran = true; }, kQXTNoKey, 20'000)));
  // Once the marker has run, the io runner has been active with the delayed task already posted,
  // so its absence from the board means it was held back and not merely slow.
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("marker"); })));
  ASSERT_TRUE(board.WaitForItem("marker"));
  EXPECT_EQ(RunMainThreadTasks(), 0u);
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"marker"}));

  // Twenty seconds reach the main runner's delay of 20'000 ms but not the one-hour task, which
  // needs the second advance.
  ASSERT_TRUE(Vek::clock::Advance(20'000'000));
  EXPECT_TRUE(WaitForMainThreadWork(kBound));
  EXPECT_EQ(RunMainThreadTasks(), 1u);
  EXPECT_TRUE(main_ran);
  ASSERT_TRUE(Vek::clock::Advance(3'600'000'000LL));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(board.WaitForItem("in-an-hour"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

TEST_F(VorlTaskTest, RepeatingTaskRunsEachPeriodUntilStopped) {
  Vek::clock::UseManualClock(0);
  Board board;
  // With no delay and a period of 500 ms, the first run comes at once, without an advance of the
  // clock.
  auto timer = Task([&] { board.Push("tick"); }, kQXTNoKey, 0, 500);
  ASSERT_TRUE(Post(kXferDownloadTaskRunner, timer));
  ASSERT_TRUE(board.WaitForSize(1));
  for (size_t n = 2; n <= 4; ++n) {
    // Only an advance of a whole period brings the next run.
    ASSERT_TRUE(Post(kXferDownloadTaskRunner, Task([&] { board.Push("probe"); })));
    // Ticks and probes alternate, which fixes the sizes. With n = 2 the board holds a tick and a
    // probe, 2 entries, before the advance and 3 after it; with n = 4 it goes from 6 to 7.
    ASSERT_TRUE(board.WaitForSize(2 * n - 2));
    EXPECT_EQ(board.Count("tick"), n - 1);
    Vek::clock::Advance(500'000);
    ASSERT_TRUE(board.WaitForSize(2 * n - 1));
  }
  EXPECT_EQ(board.Count("tick"), 4u);
  timer->Stop();
  EXPECT_TRUE(timer->IsStopped());
  // Ten periods pass here, so a timer that was still alive would have come due again.
  Vek::clock::Advance(5'000'000);
  ASSERT_TRUE(Post(kXferDownloadTaskRunner, Task([&] { board.Push("after-stop"); })));
  ASSERT_TRUE(board.WaitForItem("after-stop"));
  EXPECT_EQ(board.Count("tick"), 4u);
  EXPECT_FALSE(GetQXTManager()->PostTask(kXferDownloadTaskRunner, timer)) << "a stopped task is not posted again";
}

TEST_F(VorlTaskTest, RepeatingTaskCanStopItselfAndRemovalByKeyStopsOthers) {
  Board board;
  std::atomic<int> self_runs{0};
  std::shared_ptr<ITask> self_stopping;
  // The closure reaches its own task through the outer variable, by reference, because the pointer
  // is still null when the closure is made and a copy would stay null.
  self_stopping = Task([&] {
    if (++self_runs == 3) {
      self_stopping->Stop();
      board.Push("self-stopped");
    }
  }, kQXTNoKey, 0, 1);
  const QXTUniqueKey key = GenerateUniqueKey("repeating@io");
  std::atomic<int> keyed_runs{0};
  auto keyed = Task([&] {
    if (++keyed_runs == 2) board.Push("keyed-twice");
  }, key, 0, 1);
  ASSERT_TRUE(Post(kIoThreadRunner, self_stopping));
  ASSERT_TRUE(Post(kDefParallelRunner, keyed));
  ASSERT_TRUE(board.WaitForItem("keyed-twice"));
  // Removal comes from the test thread while the runner may be inside the closure, and it does not
  // wait for that run. The count is therefore read after the removal and allowed to grow by one.
  GetQXTManager()->RemoveTasksByKey(key, 0);
  const int keyed_after_removal = keyed_runs.load();
  ASSERT_TRUE(board.WaitForItem("self-stopped"));
  // Twenty periods later neither has run again.
  Post(kDefParallelRunner, Task([&board] { board.Push("p"); }, kQXTNoKey, 20));
  Post(kIoThreadRunner, Task([&board] { board.Push("i"); }, kQXTNoKey, 20));
  ASSERT_TRUE(board.WaitForItem("p"));
  ASSERT_TRUE(board.WaitForItem("i"));
  EXPECT_EQ(self_runs.load(), 3);
  EXPECT_LE(keyed_runs.load(), keyed_after_removal + 1);  // at most the run already in progress
  EXPECT_TRUE(keyed->IsStopped());
  self_stopping.reset();
}

TEST_F(VorlTaskTest, RemoveByKeyDropsQueuedAndDelayedTasksOnly) {
  Board board;
  const QXTUniqueKey key = GenerateUniqueKey("object-1@main");
  auto gate = Block(kIoThreadRunner, board);
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("keyed-1"); }, key)));
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("other"); })));
  // The key may also come through the further-keys set.
  ASSERT_TRUE(Post(kIoThreadRunner, CreateVorlTask(TaskAttr{.name = "t", .unique_key = 33, .keys = {key}},
                                                   [&] { board.Push("keyed-2"); })));
  ASSERT_TRUE(Post(kMainThreadRunner, Task([&] { board.Push("keyed-delayed"); }, key, 50)));
  // The three are keyed-1 and keyed-2 in the blocked io queue and keyed-delayed on the main
  // runner, so removal spans runners, delayed work and both ways of giving a key.
  EXPECT_EQ(GetQXTManager()->RemoveTasksByKey(key, 0), 3u);
  gate->Open();
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("marker"); })));
  ASSERT_TRUE(board.WaitForItem("marker"));
  // 60 ms is longer than the 50 ms delay of the removed task, so it would have come due during the
  // pumping had it survived.
  const auto deadline = Vek::clock::MonotonicMicros() + 60'000;
  ASSERT_TRUE(PumpMainUntil([&] { return Vek::clock::MonotonicMicros() > deadline; }));
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"blocked", "other", "marker"}));
  EXPECT_EQ(GetQXTManager()->RemoveTasksByKey(kQXTNoKey, 0), 0u);
}

TEST_F(VorlTaskTest, RemoveByKindDropsEveryTaskOfThatKind) {
  Board board;
  auto gate = Block(kXferDownloadTaskRunner, board);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Post(kXferDownloadTaskRunner, Task([&] { board.Push("xfer"); }, 33)));
  ASSERT_TRUE(Post(kXferDownloadTaskRunner, Task([&] { board.Push("request"); }, 32)));
  // Here the key is a small number shared by many tasks instead of a hash of one object's name.
  // The removal works the same way and leaves the task with key 32 queued.
  EXPECT_EQ(GetQXTManager()->RemoveTasksByKey(33, 0), 5u);
  gate->Open();
  ASSERT_TRUE(board.WaitForItem("request"));
  EXPECT_EQ(board.Count("xfer"), 0u);
}

TEST_F(VorlTaskTest, TaskSeesItsRunnerNameAndKeysAndPassesKeysOn) {
  EXPECT_EQ(GetRunnerNameOfCurrentThread(), kMainThreadRunner);
  EXPECT_TRUE(GetCurrentUniqueKey().empty());
  std::string off_runner_name = "unset";
  // A plain thread belongs to no runner and so has an empty runner name. The join comes before the
  // read, so the string needs no lock.
  std::thread([&] { off_runner_name = GetRunnerNameOfCurrentThread(); }).join();
  EXPECT_EQ(off_runner_name, "");

  const QXTUniqueKey outer_key = GenerateUniqueKey("outer");
  Board board;
  std::string seen_name;
  QXTUniqueKeySet seen_keys;
  QXTUniqueKeySet inherited_keys;
  ASSERT_TRUE(Post(kDefParallelRunner, CreateVorlTask(TaskAttr{.name = "outer", .unique_key = 32, .keys = {outer_key}}, [&] {
    seen_name = GetRunnerNameOfCurrentThread();
    seen_keys = GetCurrentUniqueKey();
    // A task made inside with kQXTCurrentKeys carries the running task's keys.
    auto inner = CreateVorlTask(TaskAttr{.name = "inner", .unique_key = kQXTCurrentKeys}, [&] { board.Push("inner"); });
    inherited_keys = inner->GetUniqueKeys();
    Post(kDefParallelRunner, inner);
    // Pushed last, so the name and key sets are written before the test thread, which waits for
    // two entries, reads them. The inner task cannot push first because it runs on this same
    // runner.
    board.Push("outer");
  })));
  ASSERT_TRUE(board.WaitForSize(2));
  EXPECT_EQ(seen_name, kDefParallelRunner);
  EXPECT_EQ(seen_keys, (QXTUniqueKeySet{32, outer_key}));
  EXPECT_EQ(inherited_keys, (QXTUniqueKeySet{32, outer_key}));
  // The test thread is not inside a task here, so there are no current keys to take over and the
  // set stays empty.
  EXPECT_TRUE(CreateVorlTask(TaskAttr{.unique_key = kQXTCurrentKeys}, [] {})->GetUniqueKeys().empty());
}

TEST_F(VorlTaskTest, InheritedKeysLetRemovalReachTasksPostedByAKeyedTask) {
  Board board;
  const QXTUniqueKey key = GenerateUniqueKey("owner");
  auto gate = Block(kIoThreadRunner, board);
  ASSERT_TRUE(Post(kDefParallelRunner, Task([&] {
    Post(kIoThreadRunner, Task([&] { board.Push("child"); }, kQXTCurrentKeys));
    board.Push("parent");
  }, key)));
  // The parent posts the child before it pushes this entry, so from here on the child is sure to
  // sit in the blocked io queue when the removal looks for it.
  ASSERT_TRUE(board.WaitForItem("parent"));
  EXPECT_EQ(GetQXTManager()->RemoveTasksByKey(key, 0), 1u);
  gate->Open();
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("marker"); })));
  ASSERT_TRUE(board.WaitForItem("marker"));
  EXPECT_EQ(board.Count("child"), 0u);
}

TEST_F(VorlTaskTest, CompletionRunsAfterTheClosureOnTheSameRunner) {
  Board board;
  auto task = Task([&] { board.Push("closure"); });
  // Writes the runner's name from inside the completion, so the comparison below covers both the
  // order and the place where it runs.
  EXPECT_TRUE(task->AttachCompletion([&] { board.Push("completion:" + GetRunnerNameOfCurrentThread()); }));
  EXPECT_FALSE(task->AttachCompletion(nullptr));
  ASSERT_TRUE(Post(kFileXferDbAsyncRunner, task));
  ASSERT_TRUE(board.WaitForSize(2));
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"closure", std::string("completion:") + kFileXferDbAsyncRunner}));
  EXPECT_FALSE(task->AttachCompletion([] {})) << "the task has run";
  EXPECT_FALSE(Post(kFileXferDbAsyncRunner, task)) << "a task is posted once";

  EXPECT_FALSE(Task([] {}, kQXTNoKey, 0, 500)->AttachCompletion([] {})) << "repeating";
  auto stopped = Task([] {});
  stopped->Stop();
  EXPECT_FALSE(stopped->AttachCompletion([] {}));
  EXPECT_EQ(CreateVorlTask(TaskAttr{}, nullptr), nullptr);
}

TEST_F(VorlTaskTest, StoppedOrRemovedTaskRunsNeitherClosureNorCompletion) {
  Board board;
  auto gate = Block(kIoThreadRunner, board);
  auto task = Task([&] { board.Push("closure"); });
  task->AttachCompletion([&] { board.Push("completion"); });
  ASSERT_TRUE(Post(kIoThreadRunner, task));
  // The task is stopped while it waits behind the gate, after it was accepted. The marker queued
  // behind it shows that the runner passed it by without running its closure or its completion.
  task->Stop();
  gate->Open();
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("marker"); })));
  ASSERT_TRUE(board.WaitForItem("marker"));
  EXPECT_EQ(board.Items(), (std::vector<std::string>{"blocked", "marker"}));
}

TEST_F(VorlTaskTest, RunnersMustBeSetUpExceptTheWellKnownOnes) {
  IQXTManager* manager = GetQXTManager();
  Board board;
  EXPECT_FALSE(manager->HasTaskRunner("custom.runner"));
  EXPECT_FALSE(manager->PostTask("custom.runner", Task([] {})));
  EXPECT_FALSE(manager->PostTask("", Task([] {})));
  EXPECT_FALSE(manager->PostTask(kIoThreadRunner, nullptr));
  EXPECT_FALSE(manager->CreateTaskRunner("", 33, 0, 0, 0));
  // Setting up a runner that already exists succeeds too, as the repeated call and the one for a
  // well-known name show.
  EXPECT_TRUE(manager->CreateTaskRunner("custom.runner", 33, 0, 0, 0));
  EXPECT_TRUE(manager->CreateTaskRunner("custom.runner", 33, 0, 0, 0));
  EXPECT_TRUE(manager->CreateTaskRunner(kXferDownloadTaskRunner, 33, 0, 0, 0));
  std::string name;
  ASSERT_TRUE(manager->PostTask("custom.runner", Task([&] {
    name = GetRunnerNameOfCurrentThread();
    board.Push("ran");
  })));
  ASSERT_TRUE(board.WaitForItem("ran"));
  EXPECT_EQ(name, "custom.runner");
}

TEST_F(VorlTaskTest, MessagesReachMatchingSubscribersOnTheirRunnersUntilUnsubscribed) {
  IQXTManager* manager = GetQXTManager();
  Board board;
  const QXTUniqueKey channel_a = GenerateUniqueKey("channel-a");
  const QXTUniqueKey channel_b = GenerateUniqueKey("channel-b");
  // Builds a callback that writes who@runner:type=value. who is captured by copy because the
  // parameter is gone by the time a message arrives, and v starts at -1 so that a value that fails
  // to convert stands out.
  auto record = [&board](const std::string& who) {
    return [&board, who](int type, const AnyValue& value) {
      int64_t v = -1;
      AnyValueToInt64(value, &v);
      board.Push(who + "@" + GetRunnerNameOfCurrentThread() + ":" + std::to_string(type) + "=" + std::to_string(v));
    };
  };
  // An empty key set matches a message whatever its channel, while a filled one needs a key in
  // common. Valid ids are above 0, and a refused subscription answers -1.
  const int64_t all = manager->SubscribeMessage(kIoThreadRunner, 15, {}, record("all"));
  const int64_t only_a = manager->SubscribeMessage(kMainThreadRunner, 15, {channel_a}, record("a"));
  ASSERT_GT(all, 0);
  ASSERT_GT(only_a, 0);
  EXPECT_EQ(manager->SubscribeMessage("no.such.runner", 15, {}, record("x")), -1);
  EXPECT_EQ(manager->SubscribeMessage(kIoThreadRunner, 15, {}, nullptr), -1);

  // The first message reaches only "all", the second reaches both subscribers, and the third has
  // type 9, which nobody asked for. That makes three deliveries.
  ASSERT_TRUE(QXTPostMessageToMainThread(15, uint64_t{1}, {channel_b}));
  ASSERT_TRUE(QXTPostMessageToMainThread(15, int64_t{2}, {channel_a}));
  ASSERT_TRUE(QXTPostMessageToMainThread(9, int64_t{3}, {channel_a}));
  ASSERT_TRUE(PumpMainUntil([&] { return board.Items().size() >= 3; }));
  auto items = board.Items();
  // The deliveries come from two runners with no fixed order between them, so they are sorted
  // before the comparison.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{std::string("a@") + kMainThreadRunner + ":15=2",
                                             std::string("all@") + kIoThreadRunner + ":15=1",
                                             std::string("all@") + kIoThreadRunner + ":15=2"}));

  EXPECT_TRUE(manager->UnsubscribeMessage(only_a));
  EXPECT_FALSE(manager->UnsubscribeMessage(only_a));
  // Posted before unsubscribing "all", delivered (or not) after: nothing reaches it.
  auto gate = Block(kIoThreadRunner, board);
  ASSERT_TRUE(QXTPostMessageToMainThread(15, int64_t{4}, {channel_a}));
  EXPECT_TRUE(manager->UnsubscribeMessage(all));
  gate->Open();
  ASSERT_TRUE(Post(kIoThreadRunner, Task([&] { board.Push("marker"); })));
  ASSERT_TRUE(board.WaitForItem("marker"));
  RunMainThreadTasks();
  // The exact size also catches a stray delivery that arrived after the sorted comparison above.
  EXPECT_EQ(board.Items().size(), 5u);  // three deliveries, "blocked", "marker"
}

TEST_F(VorlTaskTest, DelayedMessageFollowsTheClockAndIsDroppedWithItsKey) {
  Vek::clock::UseManualClock(0);
  IQXTManager* manager = GetQXTManager();
  const QXTUniqueKey channel = GenerateUniqueKey("channel");
  std::vector<int64_t> got;
  // The callback runs on the main runner, that is on the test thread inside RunMainThreadTasks, so
  // got needs no lock.
  manager->SubscribeMessage(kMainThreadRunner, 9, {channel}, [&](int, const AnyValue& value) {
    uint64_t v = 0;
    if (AnyValueToUInt64(value, &v)) got.push_back(static_cast<int64_t>(v));
  });
  ASSERT_TRUE(QXTPostDelayMessageToMainThread(9, uint64_t{1}, {channel}, 20'000));
  ASSERT_TRUE(QXTPostDelayMessageToMainThread(9, uint64_t{2}, {GenerateUniqueKey("other"), channel}, 20'000));
  RunMainThreadTasks();
  EXPECT_TRUE(got.empty());
  // A message waits as a task that carries its channels as keys. Removing by "other" drops the
  // second message whole, although its remaining key still matches the subscriber.
  EXPECT_EQ(manager->RemoveTasksByKey(GenerateUniqueKey("other"), 0), 1u);
  Vek::clock::Advance(20'000'000);
  ASSERT_TRUE(PumpMainUntil([&] { return !got.empty(); }));
  // One more round would deliver the second message if it were still pending.
  RunMainThreadTasks();
  EXPECT_EQ(got, (std::vector<int64_t>{1}));
}

TEST_F(VorlTaskTest, UnsubscribeWaitsForACallbackRunningOnAnotherThread) {
  IQXTManager* manager = GetQXTManager();
  Board board;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> callback_done{false};
  const int64_t id = manager->SubscribeMessage(kIoThreadRunner, 5, {}, [&](int, const AnyValue&) {
    board.Push("in-callback");
    gate->Wait();
    callback_done = true;
  });
  ASSERT_TRUE(QXTPostMessageToMainThread(5, AnyValue{}, {}));
  // The main runner is not pumped in this test, so delivery to a subscriber on the io runner
  // cannot depend on it.
  ASSERT_TRUE(board.WaitForItem("in-callback"));
  std::thread opener([gate] {
    std::this_thread::sleep_for(20ms);  // gives Unsubscribe the chance to return early if it were wrong
    gate->Open();
  });
  EXPECT_TRUE(manager->UnsubscribeMessage(id));
  // Checked before the join, which would give the callback more time to finish and could hide an
  // Unsubscribe that returned too early.
  EXPECT_TRUE(callback_done.load());
  opener.join();
}

TEST_F(VorlTaskTest, GenerateUniqueKeyIsStableAndClearOfSmallKinds) {
  EXPECT_EQ(GenerateUniqueKey("a"), 0xaf63dc4c8601ec8cULL);  // FNV-1a 64 of "a"
  EXPECT_EQ(GenerateUniqueKey("xfer-upload-update-timer"), GenerateUniqueKey(std::string("xfer-upload-update-timer")));
  EXPECT_NE(GenerateUniqueKey("guid@main"), GenerateUniqueKey("guid@io"));
  // Small numbers such as 32 and 33 serve as shared kinds in these tests, so a key made from text
  // has to stay out of that range or removal by kind would hit it.
  EXPECT_GE(GenerateUniqueKey(""), 0x10000u);
}

TEST_F(VorlTaskTest, DisabledManagerIsNullAndRunningOneKeepsWorking) {
  IQXTManager* manager = GetQXTManager();
  SetQXTManagerEnabled(false);
  EXPECT_EQ(GetQXTManager(), nullptr);
  EXPECT_FALSE(QXTPostMessageToMainThread(1, AnyValue{}, {}));
  bool ran = false;
  // Posts through the pointer taken earlier, because disabling hides the manager from
  // GetQXTManager() but does not stop it.
  EXPECT_TRUE(manager->PostTask(kMainThreadRunner, Task([&] { ran = true; })));
  EXPECT_EQ(RunMainThreadTasks(), 1u);
  EXPECT_TRUE(ran);
  SetQXTManagerEnabled(true);
  EXPECT_EQ(GetQXTManager(), manager);
}

TEST(VorlTaskShutdownTest, ShutdownDropsPendingTasksJoinsThreadsAndAllowsANewManager) {
  ASSERT_TRUE(BindMainThreadRunner());
  Board board;
  // Each closure below holds a copy of the token, so its use count tells whether the closures
  // still exist.
  auto token = std::make_shared<int>(7);
  auto gate = Block(kIoThreadRunner, board);
  ASSERT_TRUE(Post(kIoThreadRunner, Task([token, &board] { board.Push("never"); })));
  ASSERT_TRUE(Post(kMainThreadRunner, Task([token] {}, kQXTNoKey, 100'000)));
  ASSERT_TRUE(Post(kDefParallelRunner, Task([token] {}, kQXTNoKey, 0, 10)));
  EXPECT_GT(token.use_count(), 1);
  // Shutdown has to wait for the task held at the gate, so another thread opens it while this one
  // is inside ShutdownQXTManager().
  std::thread opener([gate] {
    std::this_thread::sleep_for(20ms);
    gate->Open();
  });
  // The blocked task is still running while shutdown starts; it finishes and its late post is refused.
  ASSERT_TRUE(Post(kIoThreadRunner, CreateVorlTask(TaskAttr{.name = "x"}, [] {})));
  EXPECT_TRUE(ShutdownQXTManager());
  opener.join();
  // Only the test's own copy is left, so the closures of the queued, the delayed and the repeating
  // task were all destroyed.
  EXPECT_EQ(token.use_count(), 1) << "closures of dropped tasks are released";
  EXPECT_EQ(board.Count("never"), 0u);

  // Inside a task, shutdown is refused.
  ASSERT_TRUE(BindMainThreadRunner());
  bool refused = false;
  // The task runs on this thread inside RunMainThreadTasks, so refused can be read right after
  // that call. The shutdown that follows succeeds because it is made outside a task.
  ASSERT_TRUE(Post(kMainThreadRunner, Task([&] { refused = !ShutdownQXTManager(); })));
  RunMainThreadTasks();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ShutdownQXTManager());
  EXPECT_TRUE(ShutdownQXTManager()) << "nothing to end";
}

}  // namespace
}  // namespace vorltask
