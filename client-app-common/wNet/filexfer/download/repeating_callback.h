// What the host hands the file-transfer manager to hear about a download: its callback
// `wXfer::RepeatingCallBack` and the interceptor face `wXfer::IDownloadResponseInterceptor`, through
// which a failure can be taken over before it is reported.
//
// Threads: the manager calls every operation on its home thread ("main.thread.runner"); the host may
// take and drop references on any thread (the count is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "veklib/cstring.h"
#include "wNet/filexfer/download/download_response_entity.h"

namespace wXfer {

class IDownloadResponseInterceptor {
 public:
  virtual ~IDownloadResponseInterceptor() = default;
  // True when the interceptor takes the failure over: the engine then reports nothing of it.
  virtual bool Intercept(std::shared_ptr<DownloadResponseEntity>& record) = 0;
};

// The host's download callback, counted through xqv::ref_auto_ptr. The count is the second word of
// the object (after the table pointer), 32 bits wide, and atomic: the host takes and drops
// references on its own threads while the manager does on the main thread.
class RepeatingCallBack {
 public:
  RepeatingCallBack() = default;
  RepeatingCallBack(const RepeatingCallBack&) = delete;
  RepeatingCallBack& operator=(const RepeatingCallBack&) = delete;

  // The download's item was created and started.
  virtual void OnDownloadStarted(const Vek::CStringT<wchar_t>& id) = 0;
  // Progress of a download in progress: bytes received so far and the total (0 when unknown).
  virtual void OnDownloadProgress(const Vek::CStringT<wchar_t>& id, int64_t received_size, int64_t total_bytes) = 0;
  // The download's result: an interrupt reason (0 success) and a code; `response` holds the record.
  virtual void OnDownloadResult(const Vek::CStringT<wchar_t>& id, int32_t reason, int32_t code) = 0;
  virtual ~RepeatingCallBack() = default;

  // xqv::ref_auto_ptr's counting: the last release deletes the object.
  int32_t AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() const {
    const int32_t left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  int32_t RefCount() const { return ref_count_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<int32_t> ref_count_{0};

 public:
  // The caller's owner text, read by PauseDownloadsOfOwner.
  Vek::CStringT<wchar_t> owner;
  // The download's response record, stored before OnDownloadResult is called.
  std::shared_ptr<DownloadResponseEntity> response;
  // Asked before a failure is reported to this callback; not owned, may be null.
  IDownloadResponseInterceptor* interceptor = nullptr;
};

static_assert(sizeof(std::atomic<int32_t>) == 4, "the callback's count is 32 bits wide");

}  // namespace wXfer
