#include "wNet/filexfer/download_stream_handle.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace wXfer {

BytesData::BytesData(const char* source, uint32_t size, bool force) : size_(size) {
  if (source == nullptr) {
    size_ = 0;
    return;
  }
  if (!force && size == 0) return;
  data_ = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (data_ == nullptr) {
    size_ = 0;
    return;
  }
  if (size != 0) std::memcpy(data_, source, size);
}

BytesData::~BytesData() { std::free(data_); }

DownloadStreamHandle::DownloadStreamHandle(const Vek::CStringT<wchar_t>& guid, int64_t pause_bytes)
    : guid_(guid), pause_bytes_(pause_bytes > 0 ? pause_bytes : kPauseBytes) {}

DownloadStreamHandle::~DownloadStreamHandle() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  queue_.clear();
}

int DownloadStreamHandle::OnDataArrived(const char* buffer, uint32_t size) {
  auto piece = std::make_unique<BytesData>(buffer, size);
  const int64_t kept = piece->size();
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    queue_.push_back(std::move(piece));
  }
  FireDataReady();
  const int64_t queued = queued_bytes_.fetch_add(kept, std::memory_order_acq_rel) + kept;
  return queued >= pause_bytes_ ? -1 : 0;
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
