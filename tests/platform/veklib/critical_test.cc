/*
 * Checks the recursive lock and the locked queue, both from one thread and with several threads
 * competing. Lock ownership is probed from a second thread, because the holder can take the lock
 * again at will. The queue tests send heap items from producers to consumers, swap two queues in
 * opposite directions at once, and walk, filter and drain a single queue.
 */
#include "veklib/critical.h"
#include "veklib/safty_deque.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

// The consumers give up polling after this time; if the queue lost an item, their count could
// never reach the total and they would loop for ever.
constexpr auto kBound = std::chrono::seconds(30);

// The probe needs a thread of its own, since TryLock on the holder's thread would succeed. get()
// waits for that thread, so a lock it took is free again before the caller goes on.
bool OtherThreadCanTake(Vek::CCritical& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.TryLock()) return false;
           lock.Unlock();
           return true;
         }).get();
}

TEST(CCritical, IsReentrantAndFreeOnlyAfterTheLastUnlock) {
  Vek::CCritical lock;
  lock.Lock();
  {
    Vek::CAutoLock again(lock);  // the holder takes it again without blocking
    EXPECT_FALSE(OtherThreadCanTake(lock));
  }
  // Two levels were taken and the inner guard gave back one, so the lock must still be held here.
  EXPECT_FALSE(OtherThreadCanTake(lock));
  lock.Unlock();
  EXPECT_TRUE(OtherThreadCanTake(lock));
}

TEST(CCritical, SerialisesWriters) {
  Vek::CCritical lock;
  // A plain long, so only the lock keeps increments from being lost: 4 threads of 20000 rounds
  // give 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Vek::CAutoLock guard(lock);
        // Takes the second level through the standard guard, which needs lock() and unlock()
        // members on CCritical.
        std::lock_guard<Vek::CCritical> nested(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(CVekSaftyDeque, ProducersAndConsumersLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  // The queue carries raw pointers; whichever consumer pops an item reads and deletes it.
  Vek::CVekSaftyDeque<std::pair<int, int>*> queue;
  std::atomic<int> consumed{0};
  std::vector<std::vector<int>> seen(kProducers);
  std::mutex seen_mu;

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.PushBack(new std::pair<int, int>(p, i));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      std::vector<std::pair<int, int>> mine;
      // The shared count ends the loop, not an empty queue, which may only mean that the producers
      // are behind.
      while (consumed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        std::pair<int, int>* item = queue.PopFront();
        if (item == nullptr) {
          std::this_thread::yield();
          continue;
        }
        mine.push_back(*item);
        delete item;
        ++consumed;
      }
      std::lock_guard<std::mutex> lock(seen_mu);
      // Items of one consumer keep their producer's order.
      std::vector<int> last(kProducers, -1);
      // One consumer sees only part of each producer's items, so gaps are fine: 0, 3, 7 passes
      // while 3, 0 fails. Starting last at -1 lets index 0 through.
      for (auto [p, i] : mine) {
        EXPECT_GT(i, last[p]);
        last[p] = i;
        seen[p].push_back(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(consumed.load(), kProducers * kPerProducer);
  for (auto& v : seen) {
    // With 20000 items consumed in all, 5000 distinct indexes per producer rule out both losses
    // and duplicates.
    std::set<int> unique(v.begin(), v.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kPerProducer));
  }
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.PopFront(), nullptr);
}

TEST(CVekSaftyDeque, OppositeSwapsDoNotDeadlock) {
  Vek::CVekSaftyDeque<int> a;
  Vek::CVekSaftyDeque<int> b;
  a.PushBack(1);
  b.PushBack(2);
  b.PushBack(3);
  auto swapper = [](Vek::CVekSaftyDeque<int>& x, Vek::CVekSaftyDeque<int>& y) {
    for (int i = 0; i < 20000; ++i) x.Swap(y);
  };
  // Each thread names the two queues in the opposite order, which would lock up if Swap simply
  // locked its own queue first and then the other.
  auto f1 = std::async(std::launch::async, swapper, std::ref(a), std::ref(b));
  auto f2 = std::async(std::launch::async, swapper, std::ref(b), std::ref(a));
  ASSERT_EQ(f1.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(a.Size() + b.Size(), 3u);
  a.Swap(a);  // nothing happens
}

TEST(CVekSaftyDeque, ForEachWhileStopsAtFirstRefusal) {
  Vek::CVekSaftyDeque<int> q;
  for (int i = 0; i < 5; ++i) q.PushBack(i);
  std::vector<int> visited;
  EXPECT_FALSE(q.ForEachWhile([&](int v) {
    visited.push_back(v);
    // The value 2 is recorded before it is refused, so it is visited and 3 is not.
    return v < 2;
  }));
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(q.ForEachWhile([](int) { return true; }));
  int out = -1;
  EXPECT_TRUE(q.PopFront(out));
  EXPECT_EQ(out, 0);
  // After 0 was popped the queue holds 1, 2, 3, 4; removing 2 and 4 leaves 1 and 3 in order.
  EXPECT_EQ(q.RemoveIf([](int v) { return v % 2 == 0; }), 2u);
  std::deque<int> rest;
  q.TakeAll(rest);
  EXPECT_EQ(rest, (std::deque<int>{1, 3}));
  EXPECT_FALSE(q.PopFront(out));
}

}  // namespace
