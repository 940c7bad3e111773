/*
 * Checks that a counted object is deleted exactly once, when its last smart pointer lets go, first
 * on one thread and then with eight threads copying at the same time. The object reports its own
 * destruction through a counter that outlives it.
 */
#include "pelm/ref_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Counted : xqv::ref_count_it {
  explicit Counted(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~Counted() override { deleted_->fetch_add(1); }
  std::atomic<int>* deleted_;
};

TEST(RefCount, LastReleaseDeletesOnce) {
  std::atomic<int> deleted{0};
  {
    xqv::ref_auto_ptr<Counted> a(new Counted(&deleted));
    xqv::ref_auto_ptr<Counted> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    a.reset();
    // b still holds a reference, so dropping a must not delete.
    EXPECT_EQ(deleted.load(), 0);
  }
  EXPECT_EQ(deleted.load(), 1);
}

TEST(RefCount, CopiesOnManyThreadsDeleteExactlyOnce) {
  std::atomic<int> deleted{0};
  {
    xqv::ref_auto_ptr<Counted> shared(new Counted(&deleted));
    std::vector<std::thread> threads;
    // Each thread captures its own copy of the pointer and then makes and drops 10000 more, so the
    // count is changed from eight threads at once.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([shared] {
        for (int i = 0; i < 10000; ++i) {
          xqv::ref_auto_ptr<Counted> copy = shared;
          (void)copy;
        }
      });
    for (auto& th : threads) th.join();
    // The finished threads have given up their captured copies, so only shared is left; a lost
    // update would show as another number.
    EXPECT_EQ(shared->RefCount(), 1);
  }
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
