/*
 * Moves bytes from a producer to a consumer through a queue of pooled chunks with a capped total.
 * Write takes over a chunk and raises the byte count; reads copy from the front chunk, remember
 * their position in it and lower the count. Destroying a drained chunk's wrapper hands its memory
 * to the pool, where the next Acquire can pick it up. Callbacks are taken out under the mutex but
 * run after it is released, so they may call back into the stream.
 */
#include "wNet/filexfer/upload/async_data_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace wNet::AsyncIO {

std::atomic<int64_t> ChunkPool::live_chunks_{0};

ChunkPool::Chunk::Chunk(uint32_t size) {
  data = new (std::nothrow) char[size];
  capacity = data != nullptr ? size : 0;
  // Counted even when the allocation failed, because the destructor lowers the count in either
  // case.
  live_chunks_.fetch_add(1, std::memory_order_relaxed);
}

ChunkPool::Chunk::~Chunk() {
  delete[] data;
  live_chunks_.fetch_sub(1, std::memory_order_relaxed);
}

ChunkPool& ChunkPool::Instance() {
  static ChunkPool pool;  // made on first use; its free chunks are freed at exit
  return pool;
}

ChunkPool::~ChunkPool() {
  std::lock_guard guard(lock_);
  for (Chunk* chunk : free_) delete chunk;
  free_.clear();
}

std::unique_ptr<ChunkPool::Chunk> ChunkPool::Acquire(uint32_t size) {
  if (size <= kStandardChunkBytes) {
    std::lock_guard guard(lock_);
    if (!free_.empty()) {
      std::unique_ptr<Chunk> chunk(free_.back());
      free_.pop_back();
      chunk->used = 0;
      return chunk;
    }
  }
  // A request for 100000 bytes gets exactly that, while 10 and 300000 both get 32768. The last is
  // less than was asked for.
  const uint32_t capacity = size > kStandardChunkBytes && size <= kLargestChunkBytes ? size : kStandardChunkBytes;
  std::unique_ptr<Chunk> chunk(new (std::nothrow) Chunk(capacity));
  if (chunk == nullptr || chunk->data == nullptr) return nullptr;
  return chunk;
}

void ChunkPool::Release(std::unique_ptr<Chunk> chunk) {
  if (chunk == nullptr) return;
  std::lock_guard guard(lock_);
  if (free_.size() >= kMaxFreeChunks) return;  // `chunk` frees it
  chunk->used = 0;
  free_.push_back(chunk.release());
}

size_t ChunkPool::FreeCount() const {
  std::lock_guard guard(lock_);
  return free_.size();
}

// ReadLocked can trigger this with the stream's mutex held, so the lock order is stream, then
// pool; the pool must not call into a stream.
AsyncDataStream::DataChunk::~DataChunk() { ChunkPool::Instance().Release(std::move(chunk)); }

AsyncDataStream::AsyncDataStream(uint32_t limit) : limit_(limit) {}

AsyncDataStream::~AsyncDataStream() = default;  // the queued DataChunks give their chunks back

AsyncDataStream::WriteResult AsyncDataStream::Write(std::unique_ptr<Chunk>& chunk) {
  if (chunk == nullptr || chunk->used == 0) return FAILED;
  std::unique_lock lock(lock_);
  if (ended_ || closed_) {
    lock.unlock();
    ChunkPool::Instance().Release(std::move(chunk));
    return FAILED;
  }
  // The sum is widened to 64 bits so it cannot wrap. With a limit of 262144 and 245760 buffered, a
  // 32768-byte chunk would make 278528 and is refused. A chunk larger than the limit is refused
  // even by an empty stream.
  if (static_cast<uint64_t>(buffered_) + chunk->used > limit_) {
    // Full: the consumer is prodded to drain it; the chunk stays with the caller.
    std::function<void()> notify = data_available_;
    lock.unlock();
    if (notify) notify();
    return WOULD_BLOCK;
  }
  auto queued = std::make_shared<DataChunk>();
  buffered_ += chunk->used;
  queued->chunk = std::move(chunk);
  queue_.push_back(std::move(queued));
  const StreamState previous = state_;
  state_ = HAS_DATA;
  // Only a write that ends a dry spell notifies; writes onto bytes already queued stay silent
  // unless a read has come up empty.
  const bool tell = previous == EMPTY || reader_waiting_;
  reader_waiting_ = false;
  std::function<void()> notify = tell ? data_available_ : std::function<void()>();
  lock.unlock();
  if (notify) notify();
  return SUCCESS;
}

// Expects `lock_` to be held. One read may span chunks: with two chunks of 10 bytes, a read of 15
// drains the first and leaves the second at position 5.
uint32_t AsyncDataStream::ReadLocked(char* buffer, uint32_t size, std::function<void()>& space) {
  uint32_t copied = 0;
  while (copied < size) {
    if (current_ == nullptr) {
      if (queue_.empty()) break;
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    const uint32_t left = current_->Size() - current_->read_position;
    const uint32_t take = std::min(left, size - copied);
    std::memcpy(buffer + copied, current_->Data() + current_->read_position, take);
    current_->read_position += take;
    copied += take;
    buffered_ -= take;
    if (current_->read_position >= current_->Size()) current_.reset();  // its chunk goes back
  }
  // Queued bytes outrank both flags, and closed outranks ended, so nothing already written is
  // hidden by a shutdown.
  state_ = HasQueuedLocked() ? HAS_DATA : closed_ ? CLOSED : ended_ ? ENDED : EMPTY;
  // The subtraction cannot wrap, since Write keeps `buffered_` at or below `limit_`.
  if (copied > 0 && space_available_ && limit_ - buffered_ >= space_wanted_) {
    // Taken out under the mutex (it runs once); the caller calls it after letting the mutex go.
    space = std::move(space_available_);
    space_available_ = nullptr;
  }
  return copied;
}

AsyncDataStream::StreamState AsyncDataStream::TryRead(char* buffer, uint32_t size, uint32_t* count) {
  std::function<void()> space;
  std::unique_lock lock(lock_);
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || size == 0) {
    return HasQueuedLocked() ? HAS_DATA : closed_ ? CLOSED : ended_ ? ENDED : EMPTY;
  }
  const uint32_t copied = ReadLocked(buffer, size, space);
  if (count != nullptr) *count = copied;
  if (copied > 0) {
    lock.unlock();
    // Outside the mutex: the producer it wakes (on another thread) writes without waiting for it.
    if (space) space();
    return HAS_DATA;
  }
  if (closed_) return CLOSED;
  if (ended_ && !HasQueuedLocked()) return ENDED;
  // Set under the same mutex hold that found the queue empty, so a write cannot slip in between
  // unnoticed.
  reader_waiting_ = true;
  state_ = EMPTY;
  return EMPTY;
}

void AsyncDataStream::End() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  ended_ = true;
  // This may say ENDED while bytes are still queued; reads answer from the queue and the flags
  // instead.
  state_ = ENDED;
}

void AsyncDataStream::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  state_ = CLOSED;
}

void AsyncDataStream::SetDataAvailableCallback(std::function<void()> callback) {
  std::lock_guard guard(lock_);
  data_available_ = std::move(callback);
}

void AsyncDataStream::SetSpaceAvailableCallback(std::function<void()> callback) {
  std::lock_guard guard(lock_);
  space_available_ = std::move(callback);
  space_wanted_ = 0;
}

bool AsyncDataStream::ArmSpaceAvailableCallback(std::function<void()> callback, uint32_t needed, uint32_t refill) {
  std::lock_guard guard(lock_);
  // An ended or closed stream also answers false, so the producer's retry gets FAILED instead of
  // waiting for room.
  if (static_cast<uint64_t>(buffered_) + needed <= limit_ || closed_ || ended_) {
    space_available_ = nullptr;
    space_wanted_ = 0;
    return false;
  }
  space_available_ = std::move(callback);
  // Without a refill any read calls it. A read that empties the stream leaves `limit_`.
  space_wanted_ = refill == 0 ? 0 : std::min(std::max(needed, refill), limit_);
  return true;
}

uint32_t AsyncDataStream::Available() const {
  std::lock_guard guard(lock_);
  return buffered_;
}

bool AsyncDataStream::IsEnded() const {
  std::lock_guard guard(lock_);
  return ended_;
}

}  // namespace wNet::AsyncIO
