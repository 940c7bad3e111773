// What a download destination reads its bytes from: the interface `wXfer::InputStream` and
// `wXfer::StreamHandleInputStream`, the input stream over one `DownloadStreamHandle`.
//
// Threads: a destination calls every operation on "xfer_download_task_runner". The stream's
// completion reaches it there too: the handle's completion callback (on the completing thread)
// only posts an "OnStreamCompleted" task under the stream's own key, and the task does nothing once
// the stream is gone (weak holder). A stream whose completion is already known when it is
// initialised completes at once, without a task.
//
// Ownership: the stream shares the handle with the response handler and the request; the download
// job and file own the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veklib/cstring.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download_stream_handle.h"

namespace wXfer {

class InputStream {
 public:
  // What a read found.
  enum StreamState : int {
    EMPTY = 0,                // nothing available now
    HAS_DATA = 1,             // data returned
    WAIT_FOR_COMPLETION = 2,  // data exhausted; the completion is known but not yet processed
    COMPLETE = 3,             // complete
  };

  virtual ~InputStream() = default;
  virtual void Initialize() {}
  virtual bool IsEmpty() { return true; }
  virtual void RegisterDataReadyCallback(std::function<void()> /*callback*/) {}
  virtual void ClearDataReadyCallback() {}
  virtual void RegisterCompletionCallback(std::function<void(int)> /*callback*/) {}
  // Reads into a caller's buffer; `length` in: room, out: bytes read.
  virtual StreamState Read(char* /*buffer*/, size_t* /*length*/) { return EMPTY; }
  // Reads the next piece into `out` (an empty piece when none is returned).
  virtual StreamState Read(std::unique_ptr<BytesData>& /*out*/) { return EMPTY; }
  virtual DownloadInterruptReason GetCompletionStatus() { return DOWNLOAD_INTERRUPT_REASON_NONE; }
};

class StreamHandleInputStream : public InputStream {
 public:
  StreamHandleInputStream(const Vek::CStringT<wchar_t>& guid, std::shared_ptr<DownloadStreamHandle> handle);
  ~StreamHandleInputStream() override;

  void Initialize() override;
  bool IsEmpty() override { return handle_ == nullptr; }
  void RegisterDataReadyCallback(std::function<void()> callback) override;
  void ClearDataReadyCallback() override;
  void RegisterCompletionCallback(std::function<void(int)> callback) override;
  StreamState Read(char* buffer, size_t* length) override;
  StreamState Read(std::unique_ptr<BytesData>& out) override;
  DownloadInterruptReason GetCompletionStatus() override { return completion_reason_; }

  const std::string& task_key() const { return task_key_; }

  // The interrupt reason a request's completion status stands for.
  static DownloadInterruptReason ReasonForStatus(int status);

 private:
  struct WeakHolder {
    StreamHandleInputStream* stream = nullptr;
  };
  void OnStreamCompleted(int status);

  std::shared_ptr<DownloadStreamHandle> handle_;
  bool completed_ = false;
  DownloadInterruptReason completion_reason_ = DOWNLOAD_INTERRUPT_REASON_NONE;
  std::function<void(int)> completion_callback_;
  std::shared_ptr<WeakHolder> weak_holder_;
  Vek::CStringT<wchar_t> guid_;
  std::string task_key_;
};

}  // namespace wXfer
