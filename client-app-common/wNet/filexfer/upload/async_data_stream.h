// A bounded byte stream between one producer and one consumer that never blocks either side
// (`wNet::AsyncIO::AsyncDataStream`), and the process-wide pool of reusable chunks it carries
// (`wNet::AsyncIO::ChunkPool`).
//
// The producer hands over whole chunks (Write); the consumer copies bytes out (TryRead). A full
// stream refuses a write (WOULD_BLOCK) and prods the consumer through the data-available callback;
// a read that takes bytes calls the space-available callback once (then it is empty until set
// again). In the upload engine the producer is the upload file's reader on the file runner and the
// consumer is libcurl's body read on the request's transfer thread.
//
// Threads: every operation of both classes may be called from any thread. One mutex per stream
// guards all of its members. Both callbacks are called after the stream's mutex is released (the
// space-available one from the consumer's read, on the consumer's thread, once per setting: it is
// taken out of the stream under the mutex); they only post work elsewhere. No operation waits.
// Ownership: a stream is made with std::make_shared and shared by producer and consumer; chunks are
// owned through std::unique_ptr and go back to the pool through ChunkPool::Release (a
// queued chunk returns when it is read through, or when the stream is destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace wNet::AsyncIO {

class ChunkPool {
 public:
  // The standard chunk, and the largest chunk made at the size asked for.
  static constexpr uint32_t kStandardChunkBytes = 32768;
  static constexpr uint32_t kLargestChunkBytes = 262144;
  // The most free chunks kept for reuse (8 MiB of standard chunks).
  static constexpr size_t kMaxFreeChunks = 256;

  struct Chunk {
    explicit Chunk(uint32_t size);
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    char* data = nullptr;   // `capacity` bytes, owned
    uint32_t capacity = 0;
    uint32_t used = 0;      // valid bytes from the start
  };

  static ChunkPool& Instance();

  // A chunk with `used` 0; null only when memory is short. Sizes up to 32 KiB may be served from
  // the free list (whatever capacity the chunk has); above 32 KiB and up to 256 KiB a new chunk of
  // that size; anything else a new 32 KiB chunk. Callers read `capacity`.
  std::unique_ptr<Chunk> Acquire(uint32_t size);
  // Takes the chunk back (kept while fewer than kMaxFreeChunks are free, else freed); an empty
  // pointer is ignored.
  void Release(std::unique_ptr<Chunk> chunk);

  size_t FreeCount() const;
  // Chunks alive in the process (pooled, queued or held by anyone): for leak checks.
  static int64_t LiveChunks() { return live_chunks_.load(std::memory_order_relaxed); }

  ChunkPool() = default;
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

 private:
  friend struct Chunk;
  static std::atomic<int64_t> live_chunks_;
  mutable std::mutex lock_;
  std::vector<Chunk*> free_;  // a stack: last in, first out
};

class AsyncDataStream {
 public:
  using Chunk = ChunkPool::Chunk;

  enum StreamState : int32_t {
    EMPTY = 0,     // nothing to read, neither ended nor closed
    HAS_DATA = 1,  // bytes are queued
    ENDED = 2,     // the producer has written everything and it was read
    CLOSED = 3,    // shut down (failure or cancellation) and what was queued was read
  };
  enum WriteResult : int32_t {
    SUCCESS = 0,      // the stream took the chunk
    WOULD_BLOCK = 1,  // full: the caller keeps the chunk and waits for the space-available callback
    FAILED = 2,       // empty chunk (kept by the caller), or ended/closed stream (chunk back to the pool)
  };

  // One queued chunk: a pool chunk, or bytes of its own when there is none.
  struct DataChunk {
    ~DataChunk();
    uint32_t Size() const { return chunk ? chunk->used : static_cast<uint32_t>(bytes.size()); }
    const char* Data() const { return chunk ? chunk->data : bytes.data(); }
    std::unique_ptr<Chunk> chunk;
    std::vector<char> bytes;
    uint32_t read_position = 0;
  };

  // `limit`: the most bytes the stream holds (an upload part's stream holds 256 KiB).
  explicit AsyncDataStream(uint32_t limit);
  ~AsyncDataStream();
  AsyncDataStream(const AsyncDataStream&) = delete;
  AsyncDataStream& operator=(const AsyncDataStream&) = delete;

  // On SUCCESS, and on FAILED for an ended or closed stream, `chunk` is empty afterwards.
  [[nodiscard]] WriteResult Write(std::unique_ptr<Chunk>& chunk);
  // Copies up to `size` bytes; `count` (may be null) receives the bytes copied. With no buffer or a
  // size of 0 it only tells the state.
  StreamState TryRead(char* buffer, uint32_t size, uint32_t* count);
  // The producer has written everything; queued bytes can still be read.
  void End();
  // Shuts the stream down; queued bytes can still be read, then reads answer CLOSED.
  void Close();
  void SetDataAvailableCallback(std::function<void()> callback);
  void SetSpaceAvailableCallback(std::function<void()> callback);
  // For a producer whose write of `needed` bytes was refused: sets the space-available callback
  // unless the stream has room for them by now (a read drained it between the refusal and this
  // call), in one step under the mutex. False when it has room: the callback is not kept and the
  // producer writes again itself, so no wake-up is lost.
  // With `refill` above `needed`, the callback waits for a read that leaves at least that much room
  // (at most the limit), so that a producer on another thread is woken once per refill of that
  // size rather than once per read; a read that empties the stream always calls it.
  [[nodiscard]] bool ArmSpaceAvailableCallback(std::function<void()> callback, uint32_t needed, uint32_t refill = 0);
  uint32_t Available() const;
  bool IsEnded() const;

 private:
  // Copies bytes out; `space` receives the space-available callback when this read is to call it.
  uint32_t ReadLocked(char* buffer, uint32_t size, std::function<void()>& space);
  bool HasQueuedLocked() const { return current_ != nullptr || !queue_.empty(); }

  mutable std::mutex lock_;
  std::deque<std::shared_ptr<DataChunk>> queue_;
  std::shared_ptr<DataChunk> current_;
  StreamState state_ = EMPTY;
  bool ended_ = false;
  bool closed_ = false;
  std::function<void()> data_available_;
  std::function<void()> space_available_;
  uint32_t space_wanted_ = 0;  // the room a read must leave to call the space-available callback
  const uint32_t limit_;
  uint32_t buffered_ = 0;
  bool reader_waiting_ = false;
};

}  // namespace wNet::AsyncIO
