// The download engine's stream handle and the transfer buffer pool: back-pressure answers, the
// wake-up of the feeding request, buffers kept for reuse, and waiters told when a buffer returns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/xfer_buffer_pool.h"

namespace {

struct CountingObserver : wXfer::StreamWriteAbleObserver {
  void NotifyWriteAble() override { ++told; }
  int told = 0;
};

TEST(DownloadStreamHandle, RefusesBeyondTheLimitAndWakesTheFeederOnceDrained) {
  wXfer::DownloadStreamHandle handle(10);
  CountingObserver feeder;
  handle.SetRequest(&feeder);
  EXPECT_EQ(handle.OnDataArrived("0123456789", 10), 0);  // at the limit: still fine
  EXPECT_EQ(handle.OnDataArrived("abc", 3), -1);         // beyond it: the bytes are kept, pause asked
  EXPECT_EQ(handle.buffered(), 13u);
  std::string out;
  EXPECT_EQ(handle.Read(out, 2, std::chrono::milliseconds(0)), 2u);
  EXPECT_EQ(out, "01");
  EXPECT_EQ(feeder.told, 0);  // still beyond the limit
  EXPECT_EQ(handle.Read(out, 1, std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(feeder.told, 1);  // back at the limit
  EXPECT_EQ(handle.Read(out, 100, std::chrono::milliseconds(0)), 10u);
  EXPECT_EQ(out, "3456789abc");
  EXPECT_EQ(feeder.told, 1);  // told once per refusal
  handle.SetRequest(nullptr);
  EXPECT_EQ(handle.OnDataArrived("0123456789abc", 13), -1);
  handle.Read(out, 100, std::chrono::milliseconds(0));
  EXPECT_EQ(feeder.told, 1);  // a cleared feeder is never told
  handle.SetFinished();
  EXPECT_EQ(handle.Read(out, 100, std::chrono::milliseconds(1000)), 0u);  // the end, at once
}

TEST(XferBufferPool, KeepsSixteenAndTellsWaitersWhenABufferReturns) {
  auto& pool = wXfer::XferBufferPool::Instance();
  std::vector<char*> taken;
  for (int i = 0; i < 20; ++i) taken.push_back(pool.Acquire());
  EXPECT_EQ(pool.outstanding(), 20u);
  pool.SetOutstandingLimit(20);
  CountingObserver waiter;
  EXPECT_EQ(pool.AcquireOrWait(&waiter), nullptr);
  EXPECT_EQ(pool.AcquireOrWait(&waiter), nullptr);  // one registration
  pool.Release(taken.back());
  taken.pop_back();
  EXPECT_EQ(waiter.told, 1);
  char* again = pool.AcquireOrWait(&waiter);
  ASSERT_NE(again, nullptr);
  taken.push_back(again);
  CountingObserver gone;
  EXPECT_EQ(pool.AcquireOrWait(&gone), nullptr);
  pool.RemoveWaiter(&gone);
  pool.SetOutstandingLimit(0);
  for (char* buffer : taken) pool.Release(buffer);
  EXPECT_EQ(gone.told, 0);
  EXPECT_EQ(pool.outstanding(), 0u);
  EXPECT_EQ(pool.free_count(), wXfer::XferBufferPool::kKeptBuffers);
  pool.Drain();
  EXPECT_EQ(pool.free_count(), 0u);
}

}  // namespace
