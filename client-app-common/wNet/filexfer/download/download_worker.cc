/*
 * Runs one extra ranged request and passes its response to a delegate as an input stream.
 * StartSliceRequest creates a handler; when the response starts, the worker checks that it begins
 * at the slice's offset and forwards either the real stream or one that is already complete.
 * Cancelling and failing both go through OnUrlDownloadStopped, which releases the downloader from
 * a task posted under task_key_. That key is set in OnHandlerCreated, so no stop task is posted
 * before a handler has arrived.
 */
#include "wNet/filexfer/download/download_worker.h"

#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

InputStream::StreamState CompletedInputStream::Read(char* /*buffer*/, size_t* length) {
  if (length != nullptr) *length = 0;
  return COMPLETE;
}

// Gives an empty piece rather than null, so the caller can look at `out` without a check.
InputStream::StreamState CompletedInputStream::Read(std::unique_ptr<BytesData>& out) {
  out = std::make_unique<BytesData>();
  return COMPLETE;
}

DownloadWorker::DownloadWorker(Delegate* delegate, int64_t slice_offset)
    : delegate_(delegate), slice_offset_(slice_offset), weak_holder_(WeakSelf::Make(this)) {}

DownloadWorker::~DownloadWorker() {
  if (!task_key_.empty()) CancelXferTasks(task_key_);
  // Cleared before the downloader goes, so a stop task that still reaches the weak holder finds no
  // worker.
  weak_holder_->object = nullptr;
  weak_holder_.reset();
  parameters_ = nullptr;
  downloader_.reset();  // cancels a request that has not ended
}

void DownloadWorker::StartSliceRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                       std::shared_ptr<ns_event_log::EventLogWithSource> event_log) {
  OnHandlerCreated(UrlDownloadHandlerFactory::Create(params, this, std::move(event_log)));
}

void DownloadWorker::OnHandlerCreated(std::unique_ptr<UrlDownloadHandler> handler) {
  downloader_ = std::move(handler);
  if (downloader_ == nullptr) return;
  parameters_ = downloader_->GetParameters();
  const std::string guid = parameters_ != nullptr ? Vek::WideToUtf8(parameters_->guid().view()) : std::string();
  // A guid of "abc" and an offset of 4096 give "abc@main=4096"; the offset keeps the workers of
  // one download apart when tasks are cancelled by key.
  task_key_ = guid + "@main=" + std::to_string(slice_offset_);
  WLOG(ambit::kLogInfo, "2Q6csyJGiNG", << "id=" << task_key_);
}

void DownloadWorker::OnUrlDownloadStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                                          std::shared_ptr<InputStream> input_stream, uint32_t /*downloader_id*/,
                                          std::shared_ptr<ns_event_log::EventLogWithSource> /*event_log*/) {
  if (cancelled_ || create_info == nullptr) {
    OnUrlDownloadStopped(0);
    return;
  }
  // The response handler moves the offset back to 0 when the server answered the whole resource.
  if (create_info->save_info_offset != slice_offset_) create_info->result = DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE;
  // A slice at 4096 answered from 0 has SERVER_NO_RANGE by now. Its bytes would land at the wrong
  // place, so the stream is swapped for an ended one, and the delegate is still called so that the
  // reason reaches the file.
  if (create_info->result != DOWNLOAD_INTERRUPT_REASON_NONE) {
    input_stream = std::make_shared<CompletedInputStream>(create_info->result);
    OnUrlDownloadStopped(0);
  }
  if (delegate_ != nullptr) delegate_->OnSliceStreamReady(this, std::move(input_stream), std::move(create_info));
}

void DownloadWorker::OnUrlDownloadError(const Vek::CStringT<wchar_t>& /*guid*/, uint32_t code) {
  WLOG(ambit::kLogError, "2Q6csyJGiNH", << "vorl_err=" << code << " id=" << task_key_);
}

void DownloadWorker::OnUrlDownloadStopped(uint32_t /*downloader_id*/) {
  if (task_key_.empty()) return;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  // The downloader may be inside its own call: it goes from a task.
  (void)PostXferTask(vorltask::kMainThreadRunner, WXFER_TASK_LOCATION("DownloadWorker::OnUrlDownloadStopped"), task_key_,
                     [weak] {
                       // Resetting an empty pointer does nothing, so a cancel followed by a stop
                       // may post this task twice.
                       if (DownloadWorker* self = WeakSelf::Get(weak)) self->downloader_.reset();
                     });
}

void DownloadWorker::Cancel() {
  // The release is only posted, so a response can still start before it runs; this flag makes
  // OnUrlDownloadStarted drop it.
  cancelled_ = true;
  OnUrlDownloadStopped(0);
}

void DownloadWorker::OnUrlDownloadResponseEntity(const Vek::CStringT<wchar_t>& /*guid*/,
                                                 std::shared_ptr<wNet::FileTransferDiagnosticInfo> /*diagnostics*/,
                                                 std::shared_ptr<DownloadResponseEntity>& /*entity*/) {}

void DownloadWorker::OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<DownloadUrlParameters>& /*params*/) {}

}  // namespace wXfer
