// The pipe through which a download's body travels from the request that receives it to the
// download file that writes it: `wXfer::BytesData` (one owned copy of a received byte range) and
// `wXfer::DownloadStreamHandle` (a locked queue of them, a byte counter, a one-shot data-ready
// callback, the completion status and the back-pressure link to the feeding request).
//
// Ends and threads:
// - Writer end: the request's transfer thread calls OnDataArrived for every delivery. Once
//   kPauseBytes or more are queued the answer is -1 and the request pauses its transfer. A host may
//   also bound the bytes queued in all pipes of the process (kQueuedBytesLimitSetting): over that
//   bound a writer with more than kResumeMark pieces queued is asked to pause as well, so that
//   parallel pipes whose reader falls behind hold that much between them, not kPauseBytes each.
// - Reader end: the download file's runner ("xfer_download_task_runner") calls ReadData, which
//   never blocks. A read that leaves exactly kResumeMark pieces queued tells the feeding request
//   (NotifyWriteAble) that it may receive again.
// - Completion: the response handler calls Complete once, on "main.thread.runner", after the
//   request has delivered its last bytes. The completion callback runs on that thread, under the
//   completion lock, and must only post work elsewhere.
// - The data-ready callback is one-shot: it runs once, on the thread that fires it (the writer's
//   thread, a completing thread or the registering thread), under the notifier lock, and must only
//   post work elsewhere. A reader that found nothing registers it again.
//
// Lock order: the notifier lock may be taken while nothing else of the handle is held, and the
// request's own lock is taken inside it (NotifyWriteAble); the request never calls the handle while
// it holds its lock. The queue lock is never held while another lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "veklib/cstring.h"
#include "wNet/filexfer/stream_write_able_observer.h"

namespace wXfer {

// One owned copy of a received byte range. An empty record (no data, size 0) stands for "nothing
// available now". Pieces are at most one receive buffer (128 KiB) or one deciphered block, so the
// size is 32 bits wide.
class BytesData {
 public:
  BytesData() = default;
  // Copies `size` bytes of `source` when `source` is set and `size` is above 0 (or `force` is set).
  // When the copy cannot be made the record ends empty (no data, size 0).
  BytesData(const char* source, uint32_t size, bool force = false);
  virtual ~BytesData();
  BytesData(const BytesData&) = delete;
  BytesData& operator=(const BytesData&) = delete;

  const char* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool empty() const { return data_ == nullptr && size_ == 0; }

 private:
  char* data_ = nullptr;  // C heap
  uint32_t size_ = 0;
};

// How a download request ended, as the pipe's reader learns it.
enum NetworkRequestStatus : int {
  kNetworkRequestPending = -1,        // the request has not completed
  kNetworkRequestOk = 0,              // complete without network error
  kNetworkRequestNetworkFailed = 9,   // the network failed
  kNetworkRequestWriteError = 10,     // the body pipe refused bytes
  kNetworkRequestShortBody = 11,      // the body ended before its announced length (or range)
};

// Setting (bytes): the bound on the bytes queued in all pipes of the process, read when a pipe is
// made. Unset, 0 or negative: no bound beyond kPauseBytes a pipe.
inline constexpr const char* kQueuedBytesLimitSetting = "xfer.stream.queued_bytes_limit";

class DownloadStreamHandle {
 public:
  // Queued bytes at which the writer is asked to pause (16 MiB).
  static constexpr int64_t kPauseBytes = 16 * 1024 * 1024;
  // Pieces left after a read at which the writer is told to go on.
  static constexpr size_t kResumeMark = 1;

  // `pause_bytes` other than kPauseBytes only for tests and memory-tight hosts.
  explicit DownloadStreamHandle(const Vek::CStringT<wchar_t>& guid, int64_t pause_bytes = kPauseBytes);
  ~DownloadStreamHandle();
  DownloadStreamHandle(const DownloadStreamHandle&) = delete;
  DownloadStreamHandle& operator=(const DownloadStreamHandle&) = delete;

  // Writer end: queues a copy of the bytes and fires the data-ready callback. -1 when kPauseBytes
  // or more are queued now, or the process's bound is reached and more than kResumeMark pieces are
  // queued here (the writer should pause), else 0.
  int OnDataArrived(const char* buffer, uint32_t size);
  // Records the request that feeds the handle (null clears it). Once this returns, a cleared
  // request is never told again.
  void SetRequest(StreamWriteAbleObserver* request);

  // Reader end: takes the front piece into `out` and answers 1; an empty piece and 0 when nothing
  // is queued. Never blocks.
  int ReadData(std::unique_ptr<BytesData>& out);
  // Stores the one-shot data-ready callback (an empty one clears it). When data or the completion
  // is already there, it fires at once (on this thread), so a reader that registers after finding
  // the queue empty never misses a delivery that came in between.
  void RegisterDataReady(std::function<void()> callback);

  // Completion: stores the status, calls the completion callback with it, then fires the
  // data-ready callback. Only the first call counts.
  void Complete(int status);
  // Stores the completion callback (an empty one unregisters) and answers the current status
  // (kNetworkRequestPending while the request has not completed).
  int RegisterCompletion(std::function<void(int)> callback);
  int CompletionStatus() const;

  const Vek::CStringT<wchar_t>& guid() const { return guid_; }
  // Bytes queued now.
  int64_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_acquire); }
  // Bytes queued now in all pipes of the process.
  static int64_t QueuedBytesOfAll();
  size_t QueuedPieces() const;

 private:
  void FireDataReady();

  const Vek::CStringT<wchar_t> guid_;
  const int64_t pause_bytes_;
  const int64_t all_pause_bytes_;  // the process's bound when this pipe was made (0: none)

  mutable std::mutex queue_lock_;
  std::deque<std::unique_ptr<BytesData>> queue_;

  std::mutex notifier_lock_;
  std::function<void()> data_ready_;
  std::atomic<bool> armed_{false};
  StreamWriteAbleObserver* request_ = nullptr;

  mutable std::mutex completion_lock_;
  std::function<void(int)> completion_;
  int status_ = kNetworkRequestPending;

  std::atomic<int64_t> queued_bytes_{0};
};

}  // namespace wXfer
