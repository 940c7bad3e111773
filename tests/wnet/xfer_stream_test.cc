// The download engine's stream handle and the transfer buffer pool: back-pressure answers (a pipe's
// own limit and the process's bound), the wake-up of the feeding request, buffers kept for reuse, and
// waiters told when a buffer returns.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/xfer_buffer_pool.h"

namespace {

struct CountingObserver : wXfer::StreamWriteAbleObserver {
  void NotifyWriteAble() override { ++told; }
  int told = 0;
};

TEST(DownloadStreamHandle, AsksForAPauseAtTheLimitAndWakesTheFeederAtOnePieceLeft) {
  // 16 MiB in 128 KiB pieces: the 128th push reaches the limit.
  wXfer::DownloadStreamHandle handle(L"{guid}");
  CountingObserver feeder;
  handle.SetRequest(&feeder);
  const std::string piece(131072, 'p');
  for (int i = 1; i < 128; ++i) ASSERT_EQ(handle.OnDataArrived(piece.data(), 131072), 0) << i;
  EXPECT_EQ(handle.OnDataArrived(piece.data(), 131072), -1);  // 16,777,216 bytes queued: pause
  EXPECT_EQ(handle.QueuedBytes(), wXfer::DownloadStreamHandle::kPauseBytes);
  std::unique_ptr<wXfer::BytesData> out;
  for (int i = 0; i < 126; ++i) ASSERT_EQ(handle.ReadData(out), 1);  // 2 pieces left: not yet
  EXPECT_EQ(feeder.told, 0);
  EXPECT_EQ(handle.ReadData(out), 1);  // one piece left: the feeder may go on
  EXPECT_EQ(feeder.told, 1);
  ASSERT_EQ(out->size(), 131072u);
  EXPECT_EQ(std::string(out->data(), out->size()), piece);
  EXPECT_EQ(handle.ReadData(out), 1);  // none left: not told again
  EXPECT_EQ(handle.ReadData(out), 0);  // nothing: an empty piece
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(feeder.told, 1);
  EXPECT_EQ(handle.QueuedBytes(), 0);

  handle.SetRequest(nullptr);  // a cleared feeder is never told
  handle.OnDataArrived("ab", 2);
  handle.OnDataArrived("cd", 2);
  EXPECT_EQ(handle.ReadData(out), 1);
  EXPECT_EQ(feeder.told, 1);
}

TEST(DownloadStreamHandle, TheProcessBoundPausesOnlyWritersThatStillPassTheResumeMark) {
  constexpr int64_t kPiece = 131072;
  const std::string piece(kPiece, 'p');
  const int64_t before = wXfer::DownloadStreamHandle::QueuedBytesOfAll();
  platform::settings::Set(wXfer::kQueuedBytesLimitSetting, 4 * kPiece);
  auto a = std::make_unique<wXfer::DownloadStreamHandle>(L"{a}");
  wXfer::DownloadStreamHandle b(L"{b}");
  platform::settings::Set(wXfer::kQueuedBytesLimitSetting, Json::Value());
  wXfer::DownloadStreamHandle unbound(L"{made-without-a-bound}");
  CountingObserver feeder_b;
  b.SetRequest(&feeder_b);
  struct Step {
    wXfer::DownloadStreamHandle* pipe;
    int answer;
    int64_t all_pieces;  // queued in the three pipes after the step
  };
  const Step steps[] = {
      {a.get(), 0, 1},     {a.get(), 0, 2},     {a.get(), 0, 3},  // under the bound
      {&b, 0, 4},                                                // at the bound, b's only piece
      {&b, -1, 5},                                               // two pieces in b: it pauses
      {a.get(), -1, 6},                                          // over the bound, four in a
      {&unbound, 0, 7},    {&unbound, 0, 8},                     // a pipe made without a bound
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(steps[i].pipe->OnDataArrived(piece.data(), kPiece), steps[i].answer) << "step " << i;
    EXPECT_EQ(wXfer::DownloadStreamHandle::QueuedBytesOfAll() - before, steps[i].all_pieces * kPiece) << "step " << i;
  }
  std::unique_ptr<wXfer::BytesData> out;
  EXPECT_EQ(b.ReadData(out), 1);  // one piece left in b: its paused writer goes on
  EXPECT_EQ(feeder_b.told, 1);
  a.reset();  // a pipe that goes away gives back what it held
  EXPECT_EQ(wXfer::DownloadStreamHandle::QueuedBytesOfAll() - before, 3 * kPiece);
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
