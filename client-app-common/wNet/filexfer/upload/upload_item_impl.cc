/*
 * Runs one upload's state machine between the host, which starts, pauses, resumes and cancels, and
 * the job, which reports back through the delegate methods. Job reports update the byte counts and
 * session data and end in Complete or Interrupt, which tell the observers first and the state
 * callback last. `interrupted_` guards the end: once it is set, later failures and completions no
 * longer change the outcome until RestartAfterInterrupt clears it. The recorded session is kept
 * twice, in the item's fields and in `job_params_`, and ClearResumeState resets both so that a new
 * job and the item agree.
 */
#include "wNet/filexfer/upload/upload_item_impl.h"

#include <utility>
#include <vector>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/simple_upload_job.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_job_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

namespace {

int64_t NowSeconds() { return Vek::clock::WallMicros() / 1'000'000; }

}  // namespace

UploadItemImpl::UploadItemImpl(const UploadJobParams& record)
    : id_(record.id),
      path_(record.path),
      path_text_(record.path.AsWide()),
      bytes_to_send_(record.source_size),
      create_time_(NowSeconds()),
      part_size_(record.part_size),
      file_bytes_(record.upload_size != 0 ? record.upload_size : record.source_size),
      update_time_(record.update_time),
      job_params_(record) {
  if (const UploadUrlParameters* params = record.params.get()) {
    url_ = params->url;
    content_type_ = params->content_type;
    multipart_allowed_ = params->multipart_allowed;
  }
}

// The entry supplies progress, state and session but no URL, total to send or request, so those
// keep their defaults until ApplyJobParams runs. The creation time is taken anew.
UploadItemImpl::UploadItemImpl(const UploadDBEntry& entry)
    : id_(entry.id),
      path_(entry.path),
      path_text_(entry.path.AsWide()),
      state_(entry.state),
      last_error_(entry.last_error),
      bytes_sent_(entry.bytes_sent),
      create_time_(NowSeconds()),
      upload_id_(entry.upload_id),
      server_path_(entry.server_path),
      metadata_(entry.metadata),
      part_size_(entry.part_size),
      part_tags_(ParsePartTags(entry.part_tags)),
      file_bytes_(entry.file_size),
      update_time_(entry.update_time) {}

UploadItemImpl::~UploadItemImpl() {
  // The callback goes before the job, so a report made while the job is being destroyed cannot
  // reach it.
  state_callback_ = nullptr;
  job_.reset();
}

// Overwrites what belongs to the request and leaves the entry's progress, state, error and part
// tags alone. Without parameters in the record, the URL, content type and multipart flag stay as
// they were.
void UploadItemImpl::ApplyJobParams(const UploadJobParams& record) {
  job_params_ = record;
  id_ = record.id;
  bytes_to_send_ = record.source_size;
  file_bytes_ = record.upload_size != 0 ? record.upload_size : record.source_size;
  update_time_ = record.update_time;
  if (const UploadUrlParameters* params = record.params.get()) {
    // A rebuilt item answers for the request that continues it.
    url_ = params->url;
    content_type_ = params->content_type;
    multipart_allowed_ = params->multipart_allowed;
  }
}

// ---- Notifications ----------------------------------------------------------------------------

void UploadItemImpl::NotifyUpdated() {
  const std::vector<Observer*> copy(observers_.begin(), observers_.end());
  for (Observer* observer : copy) observer->OnUploadUpdated(this);
}

void UploadItemImpl::SetState(UploadState state) {
  if (state == state_) return;
  state_ = state;
  NotifyUpdated();
}

// Sets every field before telling anyone, so observers and the callback see a finished item. The
// state is stored directly, not through SetState, so the end arrives as OnUploadCompleted without
// an extra update.
void UploadItemImpl::Complete() {
  state_ = UploadState::COMPLETE;
  phase_ = 2;
  bytes_sent_ = bytes_to_send_;
  end_time_ = NowSeconds();
  const std::vector<Observer*> copy(observers_.begin(), observers_.end());
  for (Observer* observer : copy) observer->OnUploadCompleted(this);
  if (state_callback_) state_callback_(id_, UploadState::COMPLETE);
}

// Only the first call counts. The flag is set before observers run, so a failure raised from
// inside one of them returns at once and cannot replace the error or announce the end twice.
void UploadItemImpl::Interrupt(int32_t error) {
  if (interrupted_) return;
  phase_ = 0;
  interrupted_ = true;
  state_ = UploadState::INTERRUPTED;
  last_error_ = error;
  end_time_ = NowSeconds();
  const std::vector<Observer*> copy(observers_.begin(), observers_.end());
  for (Observer* observer : copy) observer->OnUploadFailed(this);
  if (state_callback_) state_callback_(id_, UploadState::INTERRUPTED);
}

// ---- Host operations ----------------------------------------------------------------------------

void UploadItemImpl::StartJob() {
  if (job_ == nullptr) return;
  // The state must be set before Start: a job that failed inside Start would otherwise have its
  // INTERRUPTED state overwritten here.
  SetState(UploadState::IN_PROGRESS);
  job_->Start();
}

void UploadItemImpl::Pause() {
  if (job_ != nullptr) job_->Pause();
  SetState(UploadState::PAUSED);
}

void UploadItemImpl::Resume() {
  // The complete request is already under way, and going on would put the state back to
  // IN_PROGRESS.
  if (state_ == UploadState::COMPLETING) return;
  // An upload that ended by an error runs again from a new job: its old job is finished and would
  // never report anything.
  if (interrupted_) {
    (void)RestartAfterInterrupt();
    return;
  }
  if (job_ != nullptr) job_->Resume();
  SetState(UploadState::IN_PROGRESS);
}

// The user's cancel ends as INTERRUPTED with an error, an end time and the state callback; the
// other kind only moves the state to CANCELLED. If the job reports a failure from inside its own
// Cancel, that error is kept and the later Interrupt does nothing.
void UploadItemImpl::Cancel(bool byUser) {
  if (byUser) {
    if (user_cancelled_) return;
    user_cancelled_ = true;
  }
  if (job_ != nullptr) job_->Cancel(byUser);
  if (byUser) {
    Interrupt(kUploadCancelledByUser);
  } else {
    SetState(UploadState::CANCELLED);
  }
}

bool UploadItemImpl::RestartAfterInterrupt() {
  if (!interrupted_) return false;
  // Must come while `interrupted_` is still set, so that OnJobFailed drops a failure the old job
  // reports as it is cancelled.
  RetireJob();
  interrupted_ = false;
  user_cancelled_ = false;
  last_error_ = 0;
  end_time_ = 0;
  phase_ = 0;
  response_.reset();
  // A multipart upload continues the server session it recorded; anything else starts over.
  if (!upload_id_.empty() && part_size_ > 0) {
    job_params_.resume = true;
    job_params_.upload_id = upload_id_;
    job_params_.server_path = server_path_;
    job_params_.metadata = metadata_;
    job_params_.part_size = part_size_;
    job_params_.recorded_part_size = part_size_;
    // Zero makes PartCount work the number out again from the size and the part size.
    job_params_.part_count = 0;
    job_params_.part_tags = part_tags_;
  }
  const int32_t kind = ChooseJobKind(job_params_);
  // Unless the record really resumes, for example because a tag lies outside the part range, the
  // old session and its byte count must go, or the new job would start with progress it has not
  // made.
  if (kind != kUploadJobResumeParts && kind != kUploadJobResumeComplete) {
    ClearResumeState();
    bytes_sent_ = 0;
  }
  WLOG(ambit::kLogInfo, "Up8iRst4Kq1", << "an interrupted upload runs again, kind " << kind);
  job_ = CreateUploadJob(this, job_params_);
  StartJob();
  return true;
}

// ---- Job delegate -------------------------------------------------------------------------------

void UploadItemImpl::OnJobProgress(int64_t sent, int64_t toSend) {
  bytes_sent_ = sent;
  bytes_to_send_ = toSend;
  NotifyUpdated();
}

// The response is stored before observers are told, so they can read it. A completion that arrives
// after an interruption updates the counts but does not turn the failure into success.
void UploadItemImpl::OnJobCompleted(std::shared_ptr<UploadResponseEntity> entity) {
  response_ = std::move(entity);
  bytes_sent_ = bytes_to_send_;
  NotifyUpdated();
  if (!interrupted_) Complete();
}

void UploadItemImpl::OnJobFailed(int32_t error, std::shared_ptr<UploadResponseEntity> entity) {
  if (interrupted_) return;  // the first failure stands, with its entity
  if (error == kUploadOk) error = kUploadOtherFailure;  // a failure is never told as success
  if (entity == nullptr) entity = std::make_shared<UploadResponseEntity>();
  entity->success = 0;
  entity->error = error;
  if (entity->detail == 0) entity->detail = error;
  response_ = std::move(entity);
  Interrupt(error);
}

// A part reported twice counts once. While no part count is known, each new part adds a whole
// `part_size_` to the bytes sent; otherwise the count is left to OnJobProgress.
void UploadItemImpl::OnPartCompleted(int32_t part, const std::string& tag) {
  if (part_tags_.count(part) != 0) return;
  if (part_count_ == 0) bytes_sent_ += part_size_;
  part_tags_[part] = tag;
  NotifyUpdated();
}

void UploadItemImpl::OnMultipartInitiated(const MultipartInitiatedRecord& record) {
  if (record.upload_id != upload_id_) {
    upload_id_ = record.upload_id;
    NotifyUpdated();
  }
  server_path_ = record.server_path;
  metadata_ = record.metadata;
  part_size_ = record.part_size;
  part_count_ = record.part_count;
}

void UploadItemImpl::OnJobPhase(int32_t phase) {
  phase_ = phase;
  // The phase is recorded in any case, but an upload that has ended keeps its final state.
  if (state_ != UploadState::COMPLETE && state_ != UploadState::CANCELLED && state_ != UploadState::INTERRUPTED &&
      state_ != UploadState::COMPLETING) {
    SetState(UploadState::COMPLETING);
  }
}

void UploadItemImpl::ClearResumeState() {
  ClearResumeData(job_params_.params.get(), job_params_);
  // ClearResumeData puts the request's id into the record; the item keeps the id it is already
  // known by, so the record must follow it.
  job_params_.id = id_;
  upload_id_.clear();
  server_path_.clear();
  metadata_.clear();
  // Read after ClearResumeData, which has put the request's part size back in place of the
  // recorded one.
  part_size_ = job_params_.part_size;
  part_count_ = 0;
  part_tags_.clear();
}

void UploadItemImpl::OnResumeDataInvalid() {
  ClearResumeState();
  bytes_sent_ = 0;
  last_error_ = 0;
  phase_ = 0;
  if (state_ != UploadState::COMPLETE && state_ != UploadState::CANCELLED && state_ != UploadState::INTERRUPTED) {
    state_ = UploadState::IN_PROGRESS;
  }
  // Told even when the state did not change, because the byte count and the session did; this is
  // why the state is set directly above.
  NotifyUpdated();
}

void UploadItemImpl::RetireJob() {
  if (job_ == nullptr) return;
  // False keeps the server session alive, which a restart may still continue; a user's cancel
  // would have the server drop it.
  job_->Cancel(false);
  std::shared_ptr<UploadJob> going(std::move(job_));
  // The job may be the caller (a fallback from inside its own answer): it goes from a task.
  if (PostUploadTask(vorltask::kMainThreadRunner, wNet::MakeTaskLocation(__FILE__, __LINE__, "UploadItemImpl::RetireJob"),
                     {}, [going] {}) == nullptr) {
    WLOG(ambit::kLogWarning, "Up8iRtJ0bX1", << "an upload job could not be retired from a task");
  }
}

bool UploadItemImpl::FallBackToSimpleUpload() {
  RetireJob();
  ClearResumeState();
  bytes_sent_ = 0;
  // Built directly, because CreateUploadJob would look at the same size and multipart flag and
  // choose a multipart job again.
  job_ = std::make_unique<SimpleUploadJob>(this, job_params_);
  job_->Start();
  return true;
}

}  // namespace wXfer
