#include "wNet/filexfer/download_stream_handle.h"

#include <algorithm>

namespace wXfer {

void DownloadStreamHandle::SetRequest(StreamWriteAbleObserver* request) {
  std::lock_guard<std::mutex> guard(lock_);
  request_ = request;
}

int DownloadStreamHandle::OnDataArrived(const char* data, unsigned length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (data != nullptr && length != 0) {
    blocks_.emplace_back(data, length);
    buffered_ += length;
    arrived_.notify_all();
  }
  if (buffered_ > limit_) {
    over_limit_ = true;
    ++refusals_;
    return -1;
  }
  return 0;
}

void DownloadStreamHandle::SetFinished() {
  std::lock_guard<std::mutex> guard(lock_);
  finished_ = true;
  arrived_.notify_all();
}

size_t DownloadStreamHandle::Read(std::string& out, size_t max, std::chrono::milliseconds timeout) {
  out.clear();
  std::unique_lock<std::mutex> guard(lock_);
  arrived_.wait_for(guard, timeout, [this] { return buffered_ > 0 || finished_; });
  while (out.size() < max && !blocks_.empty()) {
    std::string& front = blocks_.front();
    const size_t take = std::min(max - out.size(), front.size() - front_offset_);
    out.append(front, front_offset_, take);
    front_offset_ += take;
    buffered_ -= take;
    if (front_offset_ == front.size()) {
      blocks_.pop_front();
      front_offset_ = 0;
    }
  }
  if (over_limit_ && buffered_ <= limit_) {
    over_limit_ = false;
    if (request_ != nullptr) request_->NotifyWriteAble();
  }
  return out.size();
}

size_t DownloadStreamHandle::buffered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return buffered_;
}

bool DownloadStreamHandle::finished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

size_t DownloadStreamHandle::refusals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refusals_;
}

}  // namespace wXfer
