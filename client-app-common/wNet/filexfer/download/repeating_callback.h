// The host's download callback (`wXfer::RepeatingCallBack`): start, progress and result of each
// download it asked for, with the response record the host reads inside the result call.
//
// The host derives from it and fills `owner` and `interceptor`; the engine writes `response` before
// it calls OnDownloadResult. Counted through xqv::ref_auto_ptr: the count is the second word of the
// object (after the table pointer) and atomic, since the host's reference and the engine's live on
// different threads.
//
// Threads: the engine calls every operation on the main runner ("main.thread.runner").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "veklib/cstring.h"

namespace wXfer {

class DownloadResponseEntity;
class IDownloadResponseInterceptor;

class RepeatingCallBack {
 public:
  RepeatingCallBack() = default;
  RepeatingCallBack(const RepeatingCallBack&) = delete;
  RepeatingCallBack& operator=(const RepeatingCallBack&) = delete;

  virtual void OnDownloadStarted(const Vek::CStringT<wchar_t>& id) = 0;
  virtual void OnDownloadProgress(const Vek::CStringT<wchar_t>& id, int64_t received_size, int64_t total_bytes) = 0;
  // `reason` is a DownloadInterruptReason (0 success), `code` the engine's code (0 on success).
  virtual void OnDownloadResult(const Vek::CStringT<wchar_t>& id, int32_t reason, int32_t code) = 0;
  virtual ~RepeatingCallBack() = default;

  // Counting for xqv::ref_auto_ptr: the last Release deletes the callback.
  long AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  long Release() const {
    const long left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  mutable std::atomic<int32_t> ref_count_{0};

 public:
  Vek::CStringT<wchar_t> owner;  // the caller's owner text (pausing by owner reads it)
  // The download's response record, stored by the engine before OnDownloadResult.
  std::shared_ptr<DownloadResponseEntity> response;
  // Asked before a failure is reported; may be null.
  IDownloadResponseInterceptor* interceptor = nullptr;
};

}  // namespace wXfer
