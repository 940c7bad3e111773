#include "wNet/filexfer/upload/upload_worker.h"

#include <cstdio>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_digest.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

UploadWorker::UploadWorker(Delegate* delegate, std::shared_ptr<UploadSourceStream> stream,
                           std::shared_ptr<UploadPartProgress> progress, std::shared_ptr<UploadFileImpl> file)
    : delegate_(delegate),
      part_(stream != nullptr ? stream->part() : 0),
      offset_(stream != nullptr ? stream->offset() : 0),
      length_(stream != nullptr ? stream->length() : 0),
      stream_(std::move(stream)),
      progress_(std::move(progress)),
      file_(std::move(file)) {}

UploadWorker::~UploadWorker() {
  Cancel();
  CancelUploadTasks(task_key_);
}

void UploadWorker::PostToMain(const char* name, std::function<void(UploadWorker&)> function, bool inlineOnMain) {
  if (!function) return;
  if (inlineOnMain && OnMainRunner()) {
    function(*this);
    return;
  }
  std::weak_ptr<UploadWorker> weak = weak_from_this();
  // The closure keeps the worker alive for the length of the call: a delegate that drops the
  // worker there does not destroy it inside its own call.
  if (PostUploadTask(vorltask::kMainThreadRunner, wNet::MakeTaskLocation(__FILE__, __LINE__, name), task_key_,
                     [weak, function = std::move(function)] {
                       if (std::shared_ptr<UploadWorker> self = weak.lock()) function(*self);
                     }) == nullptr) {
    WLOG(1, "Up5wPt9LmB2", << "an upload worker could not post " << name);
  }
}

void UploadWorker::SendRequest(xqv::ref_auto_ptr<UploadUrlParameters> params) {
  int32_t expected = kCreated;
  if (!state_.compare_exchange_strong(expected, kSending)) return;
  params_ = std::move(params);
  id_ = params_ ? params_->id : Vek::CStringT<wchar_t>();
  task_key_ = "upload_worker_main_" + Vek::WideToUtf8(id_.view()) + "_part" + std::to_string(part_) + "_" +
              std::to_string(reinterpret_cast<uintptr_t>(this));
  if (!params_ || params_->source_kind != UploadUrlParameters::kSourceFile || stream_ == nullptr || file_ == nullptr) {
    OnRequestFailed(kUploadRequestNotBuilt, nullptr);
    return;
  }
  std::weak_ptr<UploadWorker> weak = weak_from_this();
  stream_->SetDataReadyCallback([weak] {
    if (std::shared_ptr<UploadWorker> self = weak.lock()) self->OnStreamDataReady();
  });
  const bool ready = stream_->Available() > 0 || stream_->IsEnded();
  if (!ready) start_pending_.store(true);
  if (file_->FindStream(part_) == nullptr || !file_->StartStream(part_)) {
    start_pending_.store(false);
    const auto [code, text] = stream_->FailureOf();
    OnRequestFailed(code != 0 ? code : kUploadRequestNotBuilt,
                    code != 0 ? MakeUploadErrorEntity(code, text) : nullptr);
    return;
  }
  if (ready) {
    PostToMain("UploadWorker::StartHttpRequest", [](UploadWorker& w) { w.StartHttpRequest(); }, true);
  } else if ((stream_->Available() > 0 || stream_->IsEnded()) && start_pending_.exchange(false)) {
    PostToMain("UploadWorker::StartHttpRequest", [](UploadWorker& w) { w.StartHttpRequest(); }, true);
  }
}

void UploadWorker::StartHttpRequest() {
  const int32_t state = state_.load();
  if (state == kCompleted || state == kCancelled || state == kFailed || !params_ || stream_ == nullptr) return;
  state_.store(kRunning);
  if (progress_ != nullptr) progress_->SetSent(0);
  if (!PrepareSha1()) {
    OnRequestFailed(kUploadRequestNotBuilt, nullptr);
    return;
  }
  auto uploader = std::make_shared<ResourceUploader>(params_, upload_id_, part_, length_, server_path_, metadata_);
  uploader->SetBodySize(length_);
  if (!part_sha1_.empty()) uploader->SetPartSha1(part_sha1_);
  uploader->SetSendSha1(send_sha1_);
  uploader->SetListener(this);
  {
    std::lock_guard guard(lock_);
    uploader_ = uploader;
  }
  uploader->Start();
}

bool UploadWorker::PrepareSha1() {
  if (!params_ || !send_sha1_ || upload_id_.empty() || part_ <= 0) return true;
  if (sha1_computed_) return !part_sha1_.empty();
  if (params_->source_kind != UploadUrlParameters::kSourceFile) return false;
  sha1_computed_ = true;
  if (offset_ < 0 || length_ <= 0) return false;
  FILE* file = std::fopen(params_->path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string sha1;
  DigestStatus status = DigestStatus::kFailed;
  if (::fseeko(file, static_cast<off_t>(offset_), SEEK_SET) == 0) {
    status = Sha1Base64OfRange(
        [file](char* buffer, size_t size) -> int64_t {
          const size_t got = std::fread(buffer, 1, size, file);
          if (got < size && std::ferror(file) != 0) return -1;
          return static_cast<int64_t>(got);
        },
        length_, sha1);
  }
  std::fclose(file);
  if (status != DigestStatus::kOk) return false;
  part_sha1_ = std::move(sha1);
  return !part_sha1_.empty();
}

size_t UploadWorker::ReadPartData(char* buffer, size_t size) {
  if (stream_ == nullptr) return 0;
  const uint32_t want = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  UploadSourceStream::ReadResult result = stream_->Read(buffer, want);
  if (result.status == READ_WAIT) {
    // Marked only once the stream is dry, then read once more: a write that the first read missed
    // is either found by this read or sees the mark and resumes the body (the data stream's mutex
    // orders the two; the handler's lock orders that resume after this read's answer). Reads that
    // find bytes leave the mark clear, so the producer's notices do not wait for them.
    read_paused_.store(true, std::memory_order_seq_cst);
    result = stream_->Read(buffer, want);
  }
  switch (result.status) {
    case READ_DATA:
      read_paused_.store(false, std::memory_order_release);
      return result.count;
    case READ_END:
      read_paused_.store(false, std::memory_order_release);
      return 0;
    case READ_FAILED:
      read_paused_.store(false, std::memory_order_release);
      return UploadRequestClient::kReadAbort;
    case READ_WAIT:
      break;
  }
  return UploadRequestClient::kReadPause;
}

void UploadWorker::OnStreamDataReady() {
  if (stream_ == nullptr) return;
  if (start_pending_.exchange(false)) {
    PostToMain("UploadWorker::StartHttpRequest", [](UploadWorker& w) { w.StartHttpRequest(); }, true);
    return;
  }
  if (!read_paused_.load(std::memory_order_seq_cst) || state_.load() == kCancelled) return;
  // No hop through the main thread: resuming only asks the request's worker to read again.
  if (resume_running_.exchange(true)) return;
  std::shared_ptr<ResourceUploader> uploader;
  {
    std::lock_guard guard(lock_);
    uploader = uploader_;
  }
  if (uploader != nullptr) uploader->ResumeBody();
  resume_running_.store(false);
  // A notice skipped while the resume ran may have found a new pause: look once more.
  if (read_paused_.load(std::memory_order_acquire) && uploader != nullptr) uploader->ResumeBody();
}

void UploadWorker::OnUploadProgress(int64_t sent, int64_t total) {
  if (progress_ == nullptr) return;
  if (total > 0 && total != length_) {
    // The form's own bytes do not count: scale to the part's length.
    sent = static_cast<int64_t>(static_cast<__int128>(sent) * length_ / total);
  }
  progress_->SetSent(sent);
}

void UploadWorker::OnBodyComplete(int64_t size) { OnUploadProgress(size, length_); }

void UploadWorker::OnComplete(const std::shared_ptr<UploadResponseEntity>& entity) {
  PostToMain("UploadWorker::OnComplete", [entity](UploadWorker& w) {
    if (w.state_.load() == kCancelled) return;
    w.state_.store(kCompleted);
    if (w.progress_ != nullptr) w.progress_->SetSent(w.length_);
    if (w.delegate_ != nullptr) w.delegate_->OnWorkerCompleted(w.part_, entity);
  }, false);
}

void UploadWorker::OnFailure(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) {
  // A source that changed or could not be read fails the part with its own code, not as the
  // transport failure libcurl saw when the body read stopped.
  const auto [sourceCode, text] = stream_ != nullptr ? stream_->FailureOf() : std::pair<int32_t, std::string>{};
  if (sourceCode != 0) {
    std::shared_ptr<UploadResponseEntity> source = MakeUploadErrorEntity(sourceCode, text);
    if (entity != nullptr) {
      source->http_status = entity->http_status;
      source->transport_code = entity->transport_code;
    }
    OnRequestFailed(sourceCode, std::move(source));
    return;
  }
  OnRequestFailed(code, entity);
}

void UploadWorker::OnRequestFailed(int32_t code, std::shared_ptr<UploadResponseEntity> entity) {
  PostToMain("UploadWorker::OnRequestFailed", [code, entity = std::move(entity)](UploadWorker& w) {
    if (w.state_.load() == kCancelled) return;
    w.state_.store(kFailed);
    if (w.delegate_ != nullptr) w.delegate_->OnWorkerFailed(w.part_, code, entity);
  }, false);
}

void UploadWorker::Resume() {
  if (state_.load() != kPaused) return;
  if (file_ != nullptr) {
    if (std::shared_ptr<UploadSourceStream> stream = file_->FindStream(part_)) {
      if (stream->ActivateIfPaused()) file_->ScheduleStreamActive(stream);
    }
  }
  state_.store(kRunning);
}

void UploadWorker::Cancel() {
  state_.store(kCancelled);
  start_pending_.store(false);
  resume_running_.store(false);
  read_paused_.store(false);
  if (file_ != nullptr) file_->CancelStream(part_);
  std::shared_ptr<ResourceUploader> uploader;
  {
    std::lock_guard guard(lock_);
    uploader = std::move(uploader_);
  }
  if (uploader != nullptr) {
    uploader->SetListener(nullptr);
    uploader->Cancel();  // waits for a body read or an answer in progress
  }
}

}  // namespace wXfer
