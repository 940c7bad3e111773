// The chunk pool and the asynchronous data stream: sizes the pool hands out, the stream's limits,
// wake-ups and end states, and a producer and a consumer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload_test_util.h"
#include "wNet/filexfer/upload/async_data_stream.h"

namespace wnet_upload_test {
namespace {

using wNet::AsyncIO::AsyncDataStream;
using wNet::AsyncIO::ChunkPool;

// Takes from the process-wide pool. The payload length has to be set in used, because Acquire
// hands a chunk out with used at 0 and its capacity may exceed the size asked for: 10 bytes come
// in a 32768-byte chunk.
std::unique_ptr<ChunkPool::Chunk> Filled(uint32_t size, char fill) {
  std::unique_ptr<ChunkPool::Chunk> chunk = ChunkPool::Instance().Acquire(size);
  std::memset(chunk->data, fill, size);
  chunk->used = size;
  return chunk;
}

struct AcquireCase {
  const char* name;
  uint32_t asked;
  bool pool_has_one;
  uint32_t capacity;
  bool pooled;  // the pooled chunk came back
};

class ChunkPoolAcquire : public ::testing::TestWithParam<AcquireCase> {};

TEST_P(ChunkPoolAcquire, GivesTheCapacityTheSizeCalls) {
  const AcquireCase& c = GetParam();
  ChunkPool pool;
  ChunkPool::Chunk* kept = nullptr;
  if (c.pool_has_one) {
    // 200000 is above 32 KiB, so this chunk gets exactly that capacity and not the standard one.
    // It is then large enough for the 100 KiB row, which still expects a new chunk: only the small
    // request is served from the free list.
    std::unique_ptr<ChunkPool::Chunk> chunk = pool.Acquire(200000);
    // Kept for its address alone. The pool still owns the released chunk, so a newly allocated one
    // cannot turn up at the same address and pass for it.
    kept = chunk.get();
    // A leftover length, so that the check for 0 below shows that a reused chunk is reset.
    chunk->used = 5;
    pool.Release(std::move(chunk));
  }
  std::unique_ptr<ChunkPool::Chunk> got = pool.Acquire(c.asked);
  ASSERT_NE(got, nullptr);
  // Callers must size their copies by the capacity and not by what they asked: a request for
  // 1048576 bytes is answered with a 32768-byte chunk.
  EXPECT_EQ(got->capacity, c.capacity);
  EXPECT_EQ(got->used, 0u);
  EXPECT_EQ(got.get() == kept, c.pooled);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkPoolAcquire,
                         ::testing::Values(AcquireCase{"small_empty_pool", 100, false, 32768, false},
                                           AcquireCase{"mid_size_new", 100 * 1024, true, 100 * 1024, false},
                                           AcquireCase{"over_largest_standard", 1048576, false, 32768, false},
                                           AcquireCase{"small_takes_pooled_large", 100, true, 200000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkPool, KeepsAtMostItsBoundAndFreesTheRest) {
  // The count covers the chunks of all pools in the process, including those that other tests left
  // in the shared one, so only differences from this value mean anything.
  const int64_t before = ChunkPool::LiveChunks();
  {
    // The inner scope destroys the pool before the last check, which is how the chunks on its free
    // list come to be counted as freed.
    ChunkPool pool;
    // Chunks above 32 KiB are always new, so each release adds one to the free list until it is full.
    for (size_t i = 0; i < ChunkPool::kMaxFreeChunks + 3; ++i) pool.Release(pool.Acquire(40000));
    EXPECT_EQ(pool.FreeCount(), ChunkPool::kMaxFreeChunks);
    // The three releases beyond the bound destroyed their chunks at once; those on the free list
    // still count as live.
    EXPECT_EQ(ChunkPool::LiveChunks() - before, static_cast<int64_t>(ChunkPool::kMaxFreeChunks));
    pool.Release(nullptr);
    EXPECT_EQ(pool.FreeCount(), ChunkPool::kMaxFreeChunks);
  }
  EXPECT_EQ(ChunkPool::LiveChunks(), before);  // the pool frees what it keeps
}

struct WriteCase {
  const char* name;
  uint32_t prefill_chunks;  // 32 KiB chunks written first
  uint32_t size;
  int ended;  // 0 open, 1 ended, 2 closed
  AsyncDataStream::WriteResult result;
  // Write takes the pointer by reference, and whether it is null afterwards tells who owns the
  // chunk. Success and a write after End or Close consume it; WOULD_BLOCK and an empty chunk leave
  // it with the caller, who can offer the same chunk again.
  bool chunk_kept;
  int wakeups;  // data-available calls made by this write
};

class StreamWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StreamWrite, AcceptsRefusesOrFailsAsTheStreamStands) {
  const WriteCase& c = GetParam();
  // Room for eight 32 KiB chunks. Seven prefilled make 229376 bytes, so 32768 more reach 262144
  // exactly and are accepted, while 32769 would make 262145 and are refused whole: a chunk is
  // never taken in part.
  AsyncDataStream stream(262144);
  for (uint32_t i = 0; i < c.prefill_chunks; ++i) {
    auto chunk = Filled(32768, 'p');
    ASSERT_EQ(stream.Write(chunk), AsyncDataStream::SUCCESS);
  }
  if (c.ended == 1) stream.End();
  if (c.ended == 2) stream.Close();
  int wakeups = 0;
  // Set only after the prefill and after End or Close, so that the count holds nothing but the
  // calls made by the write under test.
  stream.SetDataAvailableCallback([&] { ++wakeups; });
  std::unique_ptr<ChunkPool::Chunk> chunk = ChunkPool::Instance().Acquire(c.size);
  if (c.size != 0) std::memset(chunk->data, 'x', c.size);
  chunk->used = c.size;
  EXPECT_EQ(stream.Write(chunk), c.result);
  EXPECT_EQ(chunk != nullptr, c.chunk_kept);
  EXPECT_EQ(wakeups, c.wakeups);
  if (chunk != nullptr) ChunkPool::Instance().Release(std::move(chunk));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWrite,
    ::testing::Values(
        // 224 KiB buffered: one more 32 KiB chunk fills it exactly; the reader had been told before.
        WriteCase{"fills_exactly", 7, 32768, 0, AsyncDataStream::SUCCESS, false, 0},
        // One byte more than the room: refused, the consumer prodded, the chunk kept.
        WriteCase{"one_byte_over", 7, 32769, 0, AsyncDataStream::WOULD_BLOCK, true, 1},
        WriteCase{"empty_chunk", 0, 0, 0, AsyncDataStream::FAILED, true, 0},
        WriteCase{"after_end", 0, 100, 1, AsyncDataStream::FAILED, false, 0},
        WriteCase{"after_close", 2, 100, 2, AsyncDataStream::FAILED, false, 0},
        WriteCase{"first_wakes_reader", 0, 100, 0, AsyncDataStream::SUCCESS, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The data callback is not called for each write. After an EMPTY read the first write calls it and
// the second stays silent, so a consumer has to go on reading until nothing is left before it
// waits again.
TEST(AsyncDataStream, AReadThatFoundNothingIsToldOfTheNextWriteOnly) {
  AsyncDataStream stream(262144);
  int wakeups = 0;
  stream.SetDataAvailableCallback([&] { ++wakeups; });
  char buffer[16];
  // Starts at a value no read here could give, which shows that an EMPTY read sets the count to 0.
  uint32_t count = 99;
  EXPECT_EQ(stream.TryRead(buffer, sizeof(buffer), &count), AsyncDataStream::EMPTY);
  EXPECT_EQ(count, 0u);
  auto first = Filled(10, 'a');
  auto second = Filled(10, 'b');
  ASSERT_EQ(stream.Write(first), AsyncDataStream::SUCCESS);
  ASSERT_EQ(stream.Write(second), AsyncDataStream::SUCCESS);
  EXPECT_EQ(wakeups, 1);
}

struct DrainCase {
  const char* name;
  bool close;  // else End
  AsyncDataStream::StreamState last;
};

class StreamDrain : public ::testing::TestWithParam<DrainCase> {};

// Close, like End, only stops further writes here: what was queued before stays readable, and the
// final state appears once the last byte is out.
TEST_P(StreamDrain, QueuedBytesAreReadBeforeTheEndShows) {
  AsyncDataStream stream(262144);
  // 40960 bytes, queued as one chunk of 32768 and one of 8192. The 10000-byte reads below do not
  // line up with them: the fourth covers bytes 30000 to 39999 and so crosses from the first chunk
  // into the second, and a fifth takes the last 960.
  const std::string bytes = PatternBytes(40 * 1024);
  for (size_t at = 0; at < bytes.size(); at += 32768) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(32768, bytes.size() - at));
    auto chunk = ChunkPool::Instance().Acquire(size);
    std::memcpy(chunk->data, bytes.data() + at, size);
    chunk->used = size;
    ASSERT_EQ(stream.Write(chunk), AsyncDataStream::SUCCESS);
  }
  if (GetParam().close) {
    stream.Close();
  } else {
    stream.End();
  }
  std::string read;
  char buffer[10000];
  uint32_t count = 0;
  AsyncDataStream::StreamState state;
  while ((state = stream.TryRead(buffer, sizeof(buffer), &count)) == AsyncDataStream::HAS_DATA) read.append(buffer, count);
  EXPECT_EQ(state, GetParam().last);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(stream.Available(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamDrain,
                         ::testing::Values(DrainCase{"ended", false, AsyncDataStream::ENDED},
                                           DrainCase{"closed", true, AsyncDataStream::CLOSED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncDataStream, SpaceCallbackRunsOnceAndSmallReadsKeepTheRestOfAChunk) {
  AsyncDataStream stream(262144);
  auto chunk = Filled(100, 'q');
  // The first byte that a 10-byte read leaves behind, marked so that the next read shows where it
  // resumed.
  chunk->data[10] = 'r';
  ASSERT_EQ(stream.Write(chunk), AsyncDataStream::SUCCESS);
  int space = 0;
  // Good for one call: the first read uses it up, and the second read, which also frees room, no
  // longer calls it.
  stream.SetSpaceAvailableCallback([&] { ++space; });
  char buffer[10];
  uint32_t count = 0;
  ASSERT_EQ(stream.TryRead(buffer, sizeof(buffer), &count), AsyncDataStream::HAS_DATA);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(stream.Available(), 90u);
  ASSERT_EQ(stream.TryRead(buffer, 1, &count), AsyncDataStream::HAS_DATA);
  EXPECT_EQ(buffer[0], 'r');  // the rest of the first chunk comes next
  EXPECT_EQ(space, 1);
  EXPECT_EQ(stream.TryRead(nullptr, 0, &count), AsyncDataStream::HAS_DATA);  // a query reads nothing
  EXPECT_EQ(stream.Available(), 89u);
}

// Covers the gap between a refused write and the arming. A read in that gap has no callback to
// call, so arming must check the room itself, or the producer would wait for a read that may never
// come.
TEST(AsyncDataStream, ArmingAfterARefusalWhenAReadMadeRoomAnswersFalse) {
  AsyncDataStream stream(65536);
  auto a = Filled(32768, 'a');
  auto b = Filled(32768, 'b');
  ASSERT_EQ(stream.Write(a), AsyncDataStream::SUCCESS);
  ASSERT_EQ(stream.Write(b), AsyncDataStream::SUCCESS);
  auto c = Filled(32768, 'c');
  ASSERT_EQ(stream.Write(c), AsyncDataStream::WOULD_BLOCK);
  std::vector<char> sink(65536);
  uint32_t count = 0;
  ASSERT_EQ(stream.TryRead(sink.data(), 65536, &count), AsyncDataStream::HAS_DATA);  // drained before arming
  int called = 0;
  // With 65536 bytes free and 32768 needed the answer is false: no callback is to be expected, and
  // the caller should write again at once.
  EXPECT_FALSE(stream.ArmSpaceAvailableCallback([&] { ++called; }, 32768));
  EXPECT_EQ(stream.Write(c), AsyncDataStream::SUCCESS);
  auto d = Filled(32768, 'd');
  ASSERT_EQ(stream.Write(d), AsyncDataStream::SUCCESS);
  auto e = Filled(1, 'e');
  ASSERT_EQ(stream.Write(e), AsyncDataStream::WOULD_BLOCK);
  // The stream is full again with c and d, so even one byte has no room and the arming holds until
  // the one-byte read below.
  EXPECT_TRUE(stream.ArmSpaceAvailableCallback([&] { ++called; }, 1));
  ASSERT_EQ(stream.TryRead(sink.data(), 1, &count), AsyncDataStream::HAS_DATA);
  EXPECT_EQ(called, 1);
  ChunkPool::Instance().Release(std::move(e));
}

// A producer armed for a refill: the callback waits for a read that leaves that much room (a read
// that empties the stream always calls it), whatever the sizes of the reads before it.
struct RefillCase {
  const char* name;
  uint32_t refill;
  std::vector<uint32_t> reads;  // bytes taken by each read, in order
  size_t calling_read;          // index of the read that calls the callback; reads.size(): none
};

class StreamRefill : public ::testing::TestWithParam<RefillCase> {};

TEST_P(StreamRefill, TheCallbackWaitsForTheRoomAskedFor) {
  const RefillCase& c = GetParam();
  AsyncDataStream stream(131072);
  for (int i = 0; i < 4; ++i) {
    auto chunk = Filled(32768, static_cast<char>('a' + i));
    ASSERT_EQ(stream.Write(chunk), AsyncDataStream::SUCCESS);
  }
  auto refused = Filled(32768, 'z');
  ASSERT_EQ(stream.Write(refused), AsyncDataStream::WOULD_BLOCK);
  int called = 0;
  // The second argument is the size that was refused, the third the room to wait for. With a
  // refill of 0 the first read calls back even if it freed a single byte, less than the refused
  // chunk needs, so a woken producer must be ready to be refused and to arm again.
  ASSERT_TRUE(stream.ArmSpaceAvailableCallback([&] { ++called; }, refused->used, c.refill));
  std::vector<char> sink(131072);
  // The number of reads stands for "not called", matching calling_read.
  size_t calledAt = c.reads.size();
  for (size_t i = 0; i < c.reads.size(); ++i) {
    uint32_t count = 0;
    ASSERT_EQ(stream.TryRead(sink.data(), c.reads[i], &count), AsyncDataStream::HAS_DATA);
    // Each read must deliver its full size, across chunk borders too, or the sums of freed room
    // behind the expected index would not hold.
    ASSERT_EQ(count, c.reads[i]);
    if (called == 1 && calledAt == c.reads.size()) calledAt = i;
  }
  EXPECT_EQ(calledAt, c.calling_read);
  EXPECT_LE(called, 1);  // once per arming
  ChunkPool::Instance().Release(std::move(refused));
}

// In refill_needs_half the reads free 1000, 31000 and then 71000 bytes, so the third is the first
// to reach 65536. In the last row the refill exceeds the 131072-byte limit and can never be met:
// two reads free 131071, and the third calls back only because it empties the stream.
INSTANTIATE_TEST_SUITE_P(
    Rooms, StreamRefill,
    ::testing::Values(RefillCase{"no_refill_first_read", 0, {1, 40000}, 0},
                      RefillCase{"refill_needs_half", 65536, {1000, 30000, 40000, 1}, 2},
                      RefillCase{"refill_exactly_met", 65536, {65536, 1}, 0},
                      RefillCase{"refill_never_met", 65536, {1000, 1000}, 2},
                      RefillCase{"refill_over_limit_waits_for_empty", 1 << 20, {65536, 65535, 1}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The space-available callback runs after the read let the stream's mutex go: it may look at the
// same stream (a producer on the same thread would otherwise deadlock).
TEST(AsyncDataStream, TheSpaceCallbackMayCallIntoTheStream) {
  AsyncDataStream stream(32768);
  auto chunk = Filled(32768, 'a');
  ASSERT_EQ(stream.Write(chunk), AsyncDataStream::SUCCESS);
  auto next = Filled(32768, 'b');
  ASSERT_EQ(stream.Write(next), AsyncDataStream::WOULD_BLOCK);
  // Starts at 1, so that 0 afterwards proves both that the callback ran and that it saw the
  // emptied stream.
  uint32_t seen = 1;
  AsyncDataStream::WriteResult written = AsyncDataStream::FAILED;
  ASSERT_TRUE(stream.ArmSpaceAvailableCallback(
      [&] {
        seen = stream.Available();
        // This refill happens inside the TryRead call below, on the same thread, so the stream is
        // full again by the time that read returns.
        written = stream.Write(next);
      },
      next->used));
  std::vector<char> sink(32768);
  uint32_t count = 0;
  ASSERT_EQ(stream.TryRead(sink.data(), 32768, &count), AsyncDataStream::HAS_DATA);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(written, AsyncDataStream::SUCCESS);
  EXPECT_EQ(stream.Available(), 32768u);
}

// A producer on one thread, a consumer on another; the producer waits only for the space callback
// (or a false arming), the consumer only for the data callback. Every byte arrives once, in order,
// and neither side is left waiting for a wake-up that never comes.
TEST(AsyncDataStream, ProducerAndConsumerOnTwoThreadsLoseNoWakeUp) {
  for (int round = 0; round < 20; ++round) {
    // Room for four of the producer's 4096-byte chunks against 256 chunks per round, which makes
    // refusals and empty reads likely. The rounds repeat the race under varying thread timing.
    auto stream = std::make_shared<AsyncDataStream>(4 * 4096);
    const std::string bytes = PatternBytes(1 << 20, static_cast<uint32_t>(round));
    std::mutex mu;
    std::condition_variable cv;
    bool space = false;
    bool data = false;
    // Runs on the producer's thread, inside Write, while the space callback runs on the
    // consumer's, inside TryRead. Both lock mu, so neither side may hold mu while it calls the
    // stream.
    stream->SetDataAvailableCallback([&] {
      std::lock_guard guard(mu);
      data = true;
      cv.notify_all();
    });
    std::thread producer([&] {
      size_t at = 0;
      std::unique_ptr<ChunkPool::Chunk> pending;
      // The position moves on when a chunk is filled, not when it is accepted. The last chunk can
      // therefore still be pending with all bytes taken, and the loop must not end before it is
      // written.
      while (at < bytes.size() || pending != nullptr) {
        if (pending == nullptr) {
          const uint32_t size = static_cast<uint32_t>(std::min<size_t>(4096, bytes.size() - at));
          pending = ChunkPool::Instance().Acquire(size);
          std::memcpy(pending->data, bytes.data() + at, size);
          pending->used = size;
          at += size;
        }
        const uint32_t size = pending->used;
        if (stream->Write(pending) == AsyncDataStream::SUCCESS) continue;
        {
          // Cleared before arming: the callback may run as soon as it is armed, and clearing the
          // flag afterwards could wipe out that wake-up.
          std::lock_guard guard(mu);
          space = false;
        }
        const bool armed = stream->ArmSpaceAvailableCallback(
            [&] {
              std::lock_guard guard(mu);
              space = true;
              cv.notify_all();
            },
            size);
        // No callback will come after a false answer, so waiting here would run into the timeout;
        // the pending chunk is offered again.
        if (!armed) continue;
        std::unique_lock lock(mu);
        // The predicate also covers a callback that ran before this wait began: the flag is
        // already set and the wait returns at once.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return space; })) << "producer never woken";
      }
      stream->End();
      // Sets the flag directly, so that a consumer waiting after an EMPTY read looks again and
      // finds ENDED without depending on a data callback from End.
      std::lock_guard guard(mu);
      data = true;
      cv.notify_all();
    });
    std::string read;
    std::vector<char> buffer(3000);
    for (;;) {
      uint32_t count = 0;
      {
        // Cleared before the read, not after it. A write that lands just after an EMPTY answer
        // sets the flag again and the wait below returns; clearing later could lose it. A flag
        // left over from earlier costs one more read at most.
        std::lock_guard guard(mu);
        data = false;
      }
      const AsyncDataStream::StreamState state = stream->TryRead(buffer.data(), 3000, &count);
      if (state == AsyncDataStream::HAS_DATA) {
        read.append(buffer.data(), count);
        continue;
      }
      // ENDED shows only once the queue is drained, so leaving here drops no bytes.
      if (state == AsyncDataStream::ENDED) break;
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return data; })) << "consumer never woken";
    }
    producer.join();
    ASSERT_EQ(read.size(), bytes.size());
    // Compared as a bool so that a mismatch does not print two strings of 1 MiB each.
    ASSERT_TRUE(read == bytes);
  }
}

}  // namespace
}  // namespace wnet_upload_test
