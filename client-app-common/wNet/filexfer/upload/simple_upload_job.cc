/*
 * Sends an upload as one part through an upload transfer and turns the transfer's reports into
 * main-thread tasks. Each report goes through PostToMain, which checks the alive flag and the weak
 * holder when the task runs, so reports that arrive late are dropped. The tasks update the byte
 * count and the ended_ mark before they tell the delegate. Cancel clears the alive flag for good,
 * so a cancelled job cannot be used again.
 */
#include "wNet/filexfer/upload/simple_upload_job.h"

#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

// The object's address is part of the task key, so two jobs with the same upload id keep separate
// keys and destroying one does not remove the other's tasks.
SimpleUploadJob::SimpleUploadJob(Delegate* delegate, const UploadJobParams& params)
    : delegate_(delegate),
      params_(params),
      bytes_to_send_(params.source_size),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      task_key_("simplejob_main_" + Vek::WideToUtf8(params.id.view()) + "_" +
                std::to_string(reinterpret_cast<uintptr_t>(this))),
      weak_holder_(WeakSelf::Make(this)) {}

// Reports are cut off first, then queued tasks are removed, and the transfer is released before
// the file it was given.
SimpleUploadJob::~SimpleUploadJob() {
  alive_->store(false);
  weak_holder_->object = nullptr;
  CancelUploadTasks(task_key_);
  transfer_.reset();
  file_.reset();
}

void SimpleUploadJob::Start() {
  // The part is upload_size long when that is positive, otherwise source_size. With a source_size
  // of 5000 and upload_size 0, the part runs from 0 for 5000 bytes.
  const int64_t size = params_.upload_size > 0 ? params_.upload_size : params_.source_size;
  const bool fileSource = params_.params != nullptr && params_.params->source_kind == UploadUrlParameters::kSourceFile;
  if (fileSource && file_ == nullptr) file_ = std::make_shared<UploadFileImpl>(params_);
  transfer_ = std::make_unique<UploadTransferImpl>(this, bytes_to_send_, params_.id);
  UploadTransferSpec spec;
  spec.parts = {{0, 0, size}};  // part 0: the one form POST of a simple upload
  spec.params = params_.params;
  spec.file = file_;
  spec.parallel_parts = 1;
  transfer_->Start(spec);
}

void SimpleUploadJob::Cancel(bool byUser) {
  cancelled_ = true;
  alive_->store(false);
  if (file_ != nullptr) file_->Stop();
  if (transfer_ != nullptr) {
    transfer_->Cancel(byUser);
    transfer_.reset();
  }
}

void SimpleUploadJob::PostToMain(const char* name, std::function<void(SimpleUploadJob&)> body) {
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  if (PostUploadTask(vorltask::kMainThreadRunner, wNet::MakeTaskLocation(__FILE__, __LINE__, name), task_key_,
                     [weak, alive, body = std::move(body)] {
                       // The flag is shared, so it can be read even after the job is gone. It
                       // stops tasks queued before a Cancel, while the weak holder covers a
                       // destroyed job.
                       if (!alive->load()) return;
                       if (SimpleUploadJob* self = WeakSelf::Get(weak)) body(*self);
                     }) == nullptr) {
    WLOG(1, "Up5sJ0bPst1", << "a simple upload could not post " << name);
  }
}

void SimpleUploadJob::OnTransferProgressBridge(int64_t sent, int64_t /*total*/) {
  PostToMain("SimpleUploadJob::OnTransferProgressOnMainThread", [sent](SimpleUploadJob& job) {
    // Checked when the task runs, not when it is posted, because progress and outcome come from
    // different threads and a progress task can land after the outcome.
    if (job.cancelled_ || job.ended_) return;
    job.bytes_sent_ = sent;
    if (job.delegate_ != nullptr) job.delegate_->OnJobProgress(sent, job.bytes_to_send_);
  });
}

void SimpleUploadJob::OnTransferPartCompletedBridge(int32_t /*part*/,
                                                    const std::shared_ptr<UploadResponseEntity>& entity,
                                                    int64_t /*bytes*/) {
  PostToMain("SimpleUploadJob::OnTransferPartCompletedOnMainThread", [entity](SimpleUploadJob& job) {
    // ended_ is set before the delegate is told, and that call comes last, so the job's members
    // are not touched after it. The byte count is raised to the total because the last progress
    // may have fallen short.
    job.ended_ = true;
    job.bytes_sent_ = job.bytes_to_send_;
    if (job.delegate_ != nullptr) job.delegate_->OnJobCompleted(entity);
  });
}

void SimpleUploadJob::OnTransferPartFailedBridge(int32_t /*part*/, int32_t code,
                                                 const std::shared_ptr<UploadResponseEntity>& entity) {
  PostToMain("SimpleUploadJob::OnTransferPartFailedOnMainThread", [code, entity](SimpleUploadJob& job) {
    // Unlike completion, a failure leaves bytes_sent_ at the last reported value.
    job.ended_ = true;
    if (job.delegate_ != nullptr) job.delegate_->OnJobFailed(code, entity);
  });
}

}  // namespace wXfer
