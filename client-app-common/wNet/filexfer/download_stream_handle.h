// The stream through which a request hands downloaded bytes to the download engine's reader
// (`wXfer::DownloadStreamHandle`).
//
// The request (on its transfer thread) calls OnDataArrived; the reader (any thread) calls Read.
// Once more than the limit is buffered, OnDataArrived still takes the bytes but answers -1: the
// request then pauses receiving. When the reader has drained the buffer below the limit, the
// handle tells the feeding request (NotifyWriteAble) so that it resumes.
//
// Thread-safe: every member takes the handle's lock. NotifyWriteAble is called under that lock, so
// a request that clears itself with SetRequest(nullptr) is never told afterwards.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "wNet/filexfer/stream_write_able_observer.h"

namespace wXfer {

class DownloadStreamHandle {
 public:
  static constexpr size_t kDefaultLimitBytes = 0xFFFFFF;

  explicit DownloadStreamHandle(size_t limit_bytes = kDefaultLimitBytes) : limit_(limit_bytes) {}
  DownloadStreamHandle(const DownloadStreamHandle&) = delete;
  DownloadStreamHandle& operator=(const DownloadStreamHandle&) = delete;

  // Records the request that feeds the handle, or clears it (null).
  void SetRequest(StreamWriteAbleObserver* request);
  // Queues the bytes; -1 once more than the limit is buffered (the feeder should pause), else 0.
  int OnDataArrived(const char* data, unsigned length);
  // Marks the end of the body (no more bytes will come).
  void SetFinished();

  // Takes up to `max` buffered bytes into `out` (replaced); waits up to `timeout` for some. 0 when
  // nothing came in time or the body ended.
  size_t Read(std::string& out, size_t max, std::chrono::milliseconds timeout);
  size_t buffered() const;
  bool finished() const;
  // How often OnDataArrived answered -1.
  size_t refusals() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  StreamWriteAbleObserver* request_ = nullptr;
  std::deque<std::string> blocks_;
  size_t front_offset_ = 0;
  size_t buffered_ = 0;
  size_t limit_;
  size_t refusals_ = 0;
  bool over_limit_ = false;
  bool finished_ = false;
};

}  // namespace wXfer
