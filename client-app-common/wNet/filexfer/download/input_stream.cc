/*
 * Lets a destination pull bytes from a download stream handle and turns the request's final status
 * into an interrupt reason. Initialize has to run for a completion to be noticed: it registers
 * with the handle and also processes a status that is already final. Read drains the data first
 * and reports COMPLETE only after OnStreamCompleted has stored the reason, so the reason can be
 * relied on from then on.
 */
#include "wNet/filexfer/download/input_stream.h"

#include <utility>

#include "veklib/utf8.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

StreamHandleInputStream::StreamHandleInputStream(const Vek::CStringT<wchar_t>& guid,
                                                 std::shared_ptr<DownloadStreamHandle> handle)
    : handle_(std::move(handle)), weak_holder_(std::make_shared<WeakHolder>()), guid_(guid) {
  weak_holder_->stream = this;
  // The object's address separates live streams that share a guid, so cancelling one stream's
  // tasks leaves the others' alone.
  task_key_ = Vek::WideToUtf8(guid_.view()) + "@io_stream_handle=" + std::to_string(reinterpret_cast<uintptr_t>(this));
}

StreamHandleInputStream::~StreamHandleInputStream() {
  completion_callback_ = nullptr;
  // The handle is shared and may outlive the stream. Its callback is removed before the tasks are
  // cancelled, because in the other order a completion in between could post a new one.
  if (handle_ != nullptr) (void)handle_->RegisterCompletion(nullptr);
  CancelXferTasks(task_key_);
  weak_holder_->stream = nullptr;
}

DownloadInterruptReason StreamHandleInputStream::ReasonForStatus(int status) {
  switch (status) {
    case kNetworkRequestNetworkFailed:
      return DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED;
    case kNetworkRequestWriteError:
      return DOWNLOAD_INTERRUPT_REASON_CURL_WRITE_ERROR;
    case kNetworkRequestShortBody:
      return DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH;
    default:
      return DOWNLOAD_INTERRUPT_REASON_NONE;
  }
}

void StreamHandleInputStream::Initialize() {
  if (handle_ == nullptr) return;
  std::weak_ptr<WeakHolder> weak = weak_holder_;
  // The callback captures copies instead of `this`, as it runs on another thread and the stream
  // may be gone by then.
  const std::string key = task_key_;
  const int status = handle_->RegisterCompletion([weak, key](int completed_status) {
    // On the completing thread: hand the status to the file runner.
    (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "OnStreamCompleted"), key,
                     [weak, completed_status] {
          std::shared_ptr<WeakHolder> holder = weak.lock();
          if (holder != nullptr && holder->stream != nullptr) holder->stream->OnStreamCompleted(completed_status);
        });
  });
  if (status != kNetworkRequestPending) OnStreamCompleted(status);
}

void StreamHandleInputStream::RegisterDataReadyCallback(std::function<void()> callback) {
  if (handle_ != nullptr) handle_->RegisterDataReady(std::move(callback));
}

void StreamHandleInputStream::ClearDataReadyCallback() {
  if (handle_ != nullptr) handle_->RegisterDataReady(nullptr);
}

// Register before Initialize: a completion that is already known is reported inside that call, and
// a callback set later does not hear of it.
void StreamHandleInputStream::RegisterCompletionCallback(std::function<void(int)> callback) {
  completion_callback_ = std::move(callback);
}

InputStream::StreamState StreamHandleInputStream::Read(char* /*buffer*/, size_t* /*length*/) { return EMPTY; }

InputStream::StreamState StreamHandleInputStream::Read(std::unique_ptr<BytesData>& out) {
  if (handle_ == nullptr) {
    out = std::make_unique<BytesData>();
    return EMPTY;
  }
  // Data goes before completion: with two pieces queued on an ended request, two reads return
  // HAS_DATA and only the third reports the end.
  if (handle_->ReadData(out) == 1) return HAS_DATA;
  if (completed_) return COMPLETE;
  // The request has ended but its posted task has not run, so the reason is not stored yet and
  // COMPLETE would be too early.
  if (handle_->CompletionStatus() != kNetworkRequestPending) return WAIT_FOR_COMPLETION;
  return EMPTY;
}

void StreamHandleInputStream::OnStreamCompleted(int status) {
  // The first completion wins, so the callback runs at most once and the reason does not change
  // afterwards.
  if (completed_) return;
  completion_reason_ = ReasonForStatus(status);
  completed_ = true;
  // Called last, so a callback that reads the stream again already sees COMPLETE and the reason.
  if (completion_callback_) completion_callback_(status);
}

}  // namespace wXfer
