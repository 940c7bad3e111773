#include "wNet/filexfer/download_stream_handle.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "wNet/filexfer/xfer_buffer_pool.h"

namespace wXfer {

namespace {

// Memory of full pieces (one transfer buffer each, the common case) is kept for the next piece
// instead of going back to the C heap: a block freed on the reader's thread and handed back to the
// system there costs the writer's thread page faults on the next one. At most kKeptBlocks are kept
// (256 KiB), process-wide; a block kept here is reachable, never leaked.
class PieceBlocks {
 public:
  static constexpr size_t kBlockBytes = XferBufferPool::kBufferBytes;
  static constexpr size_t kKeptBlocks = 2;

  // A block for `size` bytes (at least one), or null when memory is short.
  static char* Take(uint32_t size) {
    if (size == kBlockBytes) {
      std::lock_guard<std::mutex> guard(lock());
      if (!kept().empty()) {
        char* block = kept().back();
        kept().pop_back();
        return block;
      }
    }
    return static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  }

  // Gives back a block Take gave for `size` bytes (null is ignored).
  static void Give(char* block, uint32_t size) {
    if (block == nullptr) return;
    if (size == kBlockBytes) {
      std::lock_guard<std::mutex> guard(lock());
      if (kept().size() < kKeptBlocks) {
        kept().push_back(block);
        return;
      }
    }
    std::free(block);
  }

 private:
  static std::mutex& lock() {
    static std::mutex* mutex = new std::mutex();  // never destroyed: pieces may outlive statics
    return *mutex;
  }
  static std::vector<char*>& kept() {
    static std::vector<char*>* blocks = [] {
      auto* made = new std::vector<char*>();
      made->reserve(kKeptBlocks);  // Give never allocates
      return made;
    }();
    return *blocks;
  }
};

// Bytes queued in all pipes of the process.
std::atomic<int64_t> g_queued_all{0};

int64_t AllPauseBytes() {
  const int64_t bound = platform::settings::GetInt(kQueuedBytesLimitSetting, 0);
  return bound > 0 ? bound : 0;
}

}  // namespace

BytesData::BytesData(const char* source, uint32_t size, bool force) : size_(size) {
  if (source == nullptr) {
    size_ = 0;
    return;
  }
  if (!force && size == 0) return;
  data_ = PieceBlocks::Take(size);
  if (data_ == nullptr) {
    size_ = 0;
    return;
  }
  if (size != 0) std::memcpy(data_, source, size);
}

BytesData::~BytesData() { PieceBlocks::Give(data_, size_); }

DownloadStreamHandle::DownloadStreamHandle(const Vek::CStringT<wchar_t>& guid, int64_t pause_bytes)
    : guid_(guid), pause_bytes_(pause_bytes > 0 ? pause_bytes : kPauseBytes), all_pause_bytes_(AllPauseBytes()) {}

DownloadStreamHandle::~DownloadStreamHandle() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  queue_.clear();
  g_queued_all.fetch_sub(queued_bytes_.load(std::memory_order_acquire), std::memory_order_acq_rel);
}

int64_t DownloadStreamHandle::QueuedBytesOfAll() { return g_queued_all.load(std::memory_order_acquire); }

int DownloadStreamHandle::OnDataArrived(const char* buffer, uint32_t size) {
  auto piece = std::make_unique<BytesData>(buffer, size);
  const int64_t kept = piece->size();
  size_t pieces = 0;
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    queue_.push_back(std::move(piece));
    pieces = queue_.size();
  }
  FireDataReady();
  const int64_t queued = queued_bytes_.fetch_add(kept, std::memory_order_acq_rel) + kept;
  const int64_t all = g_queued_all.fetch_add(kept, std::memory_order_acq_rel) + kept;
  if (queued >= pause_bytes_) return -1;
  // Over the process's bound, only a writer whose reader will still pass the resume mark pauses:
  // one that did not would never be told to go on.
  return all_pause_bytes_ > 0 && all >= all_pause_bytes_ && pieces > kResumeMark ? -1 : 0;
}

void DownloadStreamHandle::SetRequest(StreamWriteAbleObserver* request) {
  std::lock_guard<std::mutex> guard(notifier_lock_);
  request_ = request;
}

int DownloadStreamHandle::ReadData(std::unique_ptr<BytesData>& out) {
  std::unique_ptr<BytesData> piece;
  size_t left = 0;
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    if (!queue_.empty()) {
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    left = queue_.size();
  }
  if (piece != nullptr && left == kResumeMark) {
    std::lock_guard<std::mutex> guard(notifier_lock_);
    if (request_ != nullptr) request_->NotifyWriteAble();
  }
  if (piece == nullptr) {
    out = std::make_unique<BytesData>();
    return 0;
  }
  queued_bytes_.fetch_sub(piece->size(), std::memory_order_acq_rel);
  g_queued_all.fetch_sub(piece->size(), std::memory_order_acq_rel);
  out = std::move(piece);
  return 1;
}

void DownloadStreamHandle::RegisterDataReady(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(notifier_lock_);
  data_ready_ = std::move(callback);
  armed_.store(static_cast<bool>(data_ready_), std::memory_order_release);
  if (!data_ready_) return;
  bool ready = CompletionStatus() != kNetworkRequestPending;
  if (!ready) {
    std::lock_guard<std::mutex> queue_guard(queue_lock_);
    ready = !queue_.empty();
  }
  if (!ready) return;
  std::function<void()> once = std::move(data_ready_);
  data_ready_ = nullptr;
  armed_.store(false, std::memory_order_release);
  once();
}

void DownloadStreamHandle::FireDataReady() {
  if (!armed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(notifier_lock_);
  if (!data_ready_) return;
  std::function<void()> once = std::move(data_ready_);
  data_ready_ = nullptr;
  armed_.store(false, std::memory_order_release);
  once();
}

void DownloadStreamHandle::Complete(int status) {
  {
    std::lock_guard<std::mutex> guard(completion_lock_);
    if (status_ != kNetworkRequestPending) return;
    status_ = status;
    if (completion_) completion_(status);
  }
  // Outside the completion lock: a reader registering its data-ready callback asks the status
  // under the notifier lock.
  FireDataReady();
}

int DownloadStreamHandle::RegisterCompletion(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> guard(completion_lock_);
  completion_ = std::move(callback);
  return status_;
}

int DownloadStreamHandle::CompletionStatus() const {
  std::lock_guard<std::mutex> guard(completion_lock_);
  return status_;
}

size_t DownloadStreamHandle::QueuedPieces() const {
  std::lock_guard<std::mutex> guard(queue_lock_);
  return queue_.size();
}

}  // namespace wXfer
