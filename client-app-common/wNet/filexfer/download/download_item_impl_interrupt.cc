// DownloadItemImpl: interruption (with the choice between keeping and destroying the partial file),
// automatic and caller's resumption, pause, cancel, remove and the detach before removal.
#include <cinttypes>
#include <string>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wnetutils/vorl_url_utils.h"

namespace wXfer {

namespace {

// Carries an item through interruption, resumption, cancellation and removal. Pause and Cancel go
// through InterruptKeepingBytes, which decides the fate of the partial file, stops the request and
// leaves the item parked, interrupted or cancelled. When the resume kind allows it, that method
// goes straight on to ResumeAfterInterrupt, which the caller's Resume also uses; it works out the
// offset to restart from, writes it into params_ and hands them to the delegate. CurrentResumeKind
// reads last_reason_, paused_ and auto_resume_count_, so these have to be set before it is asked.
constexpr std::string_view kPartialSuffix = ".crdownload";

// Shutdown counts as a cancel, so Cancel(false) also ends in CANCELLED and not in an interruption
// that could be resumed.
bool IsCancelReason(DownloadInterruptReason reason) {
  return reason == DOWNLOAD_INTERRUPT_REASON_USER_CANCELED || reason == DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN;
}

bool IsPauseReason(DownloadInterruptReason reason) {
  return reason == DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE || reason == DOWNLOAD_INTERRUPT_REASON_REQUEST_SUSPEND;
}

// Whether the partial file at `path` can be opened for reading and holds at least one byte.
bool PartialFilePresent(const Vek::FilePath& path) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  const bool has_bytes = std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) > 0;
  std::fclose(file);
  return has_bytes;
}

}  // namespace

ResumeKind DownloadItemImpl::CurrentResumeKind() const {
  const bool restart_required = IsFileModeWithoutPath(current_path_);
  const bool user_action_required = auto_resume_count_ >= kMaxAutoResumes || paused_;
  return ResumeKindForReason(last_reason_, restart_required, user_action_required);
}

void DownloadItemImpl::InterruptKeepingBytes(int64_t bytes_so_far, DownloadInterruptReason reason) {
  WLOG(1, "2Q6csyIz7FD",
       << "reason:" << DownloadInterruptReasonToString(reason) << " bytes_so_far:" << bytes_so_far
       << " guid=" << Vek::WideToUtf8(guid_.view()) << " addr=" << reinterpret_cast<uintptr_t>(this));
  stall_count_ = 0;
  switch (state_) {
    case ItemInternalState::INITIAL:
    case ItemInternalState::TARGET_PENDING:
    case ItemInternalState::INTERRUPTED_TARGET_PENDING:
    case ItemInternalState::MAX:
      // While the target is undecided the reason is only parked in pending_interrupt_reason_ and
      // the file is left alone. A cancel does not wait for the target and falls through to the
      // release below.
      if (!IsCancelReason(reason)) {
        RecordProgress(bytes_so_far, 0);
        pending_interrupt_reason_ = reason;
        ChangeState(ItemInternalState::INTERRUPTED_TARGET_PENDING);
        return;
      }
      [[fallthrough]];
    case ItemInternalState::TARGET_RESOLVED:
    case ItemInternalState::IN_PROGRESS: {
      last_reason_ = reason;
      // Needs last_reason_ from the line above. Only the two continue kinds keep the partial file;
      // a restart would not use its bytes.
      const ResumeKind kind = CurrentResumeKind();
      ReleaseDownloadFile(!(kind == CONTINUE_NOW || kind == CONTINUE_ON_REQUEST));
      break;
    }
    case ItemInternalState::COMPLETING:
    case ItemInternalState::COMPLETE:
    case ItemInternalState::CANCELLED:
      return;
    case ItemInternalState::INTERRUPTED:
    case ItemInternalState::RESUMING:
      // A second failure does not replace the first reason. Only a cancel gets through, and it
      // deletes the file that the interruption may have kept.
      if (!IsCancelReason(reason)) return;
      last_reason_ = reason;
      DeleteDownloadFile();
      break;
  }
  all_data_saved_ = false;
  // Pause passes a byte count of 0, which is not the real progress, so a pause leaves the recorded
  // counts as they are.
  if (!IsPauseReason(last_reason_)) {
    if (IsFileModeWithoutPath(current_path_)) {
      received_bytes_ = 0;
      received_slices_.clear();
    } else {
      RecordProgress(bytes_so_far, 0);
    }
  }
  // A pause stops the request too, which is why resuming later needs new request parameters and an
  // offset.
  if (job_ != nullptr) job_->Cancel(false);
  if (IsCancelReason(reason)) {
    ChangeState(ItemInternalState::CANCELLED);
    return;
  }
  if (reason == DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH) received_at_mismatch_ = received_bytes_;
  ChangeState(ItemInternalState::INTERRUPTED);
  if (delegate_ != nullptr) delegate_->OnItemInterrupted(this);
  // Asked before this attempt is counted: at kMaxAutoResumes - 1 one more automatic attempt still
  // starts, at kMaxAutoResumes none does.
  const ResumeKind kind = CurrentResumeKind();
  if (kind == CONTINUE_NOW || kind == RESTART_NOW) {
    ++auto_resume_count_;
    ++auto_retry_times_;
    ResumeAfterInterrupt();
  }
}

void DownloadItemImpl::ResumeAfterInterrupt() {
  if (state_ != ItemInternalState::INTERRUPTED) return;
  // A restored item that was never given new parameters has no request to resume with.
  if (params_ == nullptr || params_->save_info() == nullptr) return;
  const std::shared_ptr<DownloadSaveInfo>& save_info = params_->save_info();

  if (target_path_.empty() && !save_info->file_path.empty()) {
    target_path_ = save_info->file_path;
    current_path_ = Vek::FilePath(save_info->file_path.value() + std::string(kPartialSuffix));
  }
  // Slices can leave gaps, so the byte count does not tell where data is missing; the first gap
  // does. Without slices the bytes are taken as one run from the start.
  const int64_t first_missing =
      received_slices_.empty() ? received_bytes_ : ComputeSlicesToFetch(received_slices_).front().offset;
  const bool partial_present = first_missing > 0 && PartialFilePresent(current_path_);
  const ResumeKind kind = CurrentResumeKind();
  // Both restart kinds are tested because the last automatic attempt arrives with its count
  // already at the limit, which can turn "now" into "on request". If the first gap is at 0, slices
  // stored further on are dropped as well. The validators go too, so the new request is not tied
  // to the old content.
  if (kind == RESTART_NOW || kind == RESTART_ON_REQUEST || !partial_present) {
    received_bytes_ = 0;
    last_modified_.clear();
    etag_.clear();
    received_slices_.clear();
  }
  error_code_ = 0;

  url_chain_.assign(1, params_->url);
  resume_path_text_ = save_info->file_path.AsWide();
  // A partial's name is the target's with the suffix appended: only a trailing suffix is cut, so a
  // name that merely contains the text keeps it.
  std::string resume_path = Vek::WideToUtf8(resume_path_text_.view());
  // "a.zip.crdownload" becomes "a.zip". The strict size comparison leaves a path that is nothing
  // but the suffix unchanged, so the result is never empty.
  if (resume_path.size() > kPartialSuffix.size() &&
      std::string_view(resume_path).substr(resume_path.size() - kPartialSuffix.size()) == kPartialSuffix) {
    resume_path.resize(resume_path.size() - kPartialSuffix.size());
  }
  save_info->file_path = Vek::FilePath(resume_path);

  int64_t restart_offset = received_bytes_;
  if (!received_slices_.empty()) {
    slices_hit_ = true;
    restart_offset = ComputeSlicesToFetch(received_slices_).front().offset;
  }
  save_info->offset = restart_offset;
  params_->last_modified = last_modified_;
  params_->etag = etag_;
  params_->id = guid_;

  if (etag_.empty() && last_modified_.empty()) {
    // With so few bytes stored, the check would fetch all of them again anyway, so the request
    // simply starts at 0.
    if (save_info->offset <= kValidationBytes) {
      save_info->offset = 0;
      save_info->file_offset = -1;
    } else {
      // No validator proves the stored bytes still belong to the resource: fetch the last
      // kValidationBytes again and let the file compare them.
      params_->use_if_range = false;
      // With kValidationBytes + 100 bytes stored, file_offset is kValidationBytes + 100 and the
      // request starts at byte 100. file_offset has to be set first, as the next line moves offset
      // back.
      save_info->file_offset = save_info->offset;
      save_info->offset -= kValidationBytes;
      WLOG(3, "2QwMYn9sozo",
           << "validate guid=" << Vek::WideToUtf8(guid_.view()) << " file_offset=" << save_info->file_offset
           << " range_offset=" << save_info->offset << " va len=" << kValidationBytes);
    }
  } else {
    // A validator guards the range: writing starts where the range starts (a file offset left from
    // an earlier resume without validators would misplace every byte).
    save_info->file_offset = -1;
  }
  // A range with either bound set undoes the step back made above: the request starts at
  // restart_offset itself.
  if (range_start_ != -1 || range_end_ != -1) save_info->offset = restart_offset;

  // Set before the delegate is called, so that a nested call to this method returns at its state
  // check.
  ChangeState(ItemInternalState::RESUMING);
  if (resumed_by_caller_ && restart_offset > 0) resumed_with_offset_ = true;
  if (delegate_ != nullptr) delegate_->ResumeAfterInterrupt(params_, event_log_);
  if (job_ != nullptr) job_->Resume(false);
}

void DownloadItemImpl::Pause(bool suspend) {
  if (paused_) return;
  stall_count_ = 0;
  switch (state_) {
    case ItemInternalState::INITIAL:
    case ItemInternalState::INTERRUPTED_TARGET_PENDING:
    case ItemInternalState::INTERRUPTED:
    case ItemInternalState::RESUMING:
      paused_ = true;
      break;
    case ItemInternalState::TARGET_PENDING:
    case ItemInternalState::IN_PROGRESS:
      paused_ = true;
      // Has to come before the interruption below, which releases the file that the job's posted
      // task points to.
      if (job_ != nullptr) job_->Pause();
      break;
    default:
      return;
  }
  // paused_ is already set here, so CurrentResumeKind asks for user action. An item already
  // interrupted or resuming only gets the flag, since InterruptKeepingBytes returns early for it.
  InterruptKeepingBytes(0, suspend ? DOWNLOAD_INTERRUPT_REASON_REQUEST_SUSPEND : DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE);
  NotifyObservers();
}

void DownloadItemImpl::Resume(bool user_resume, DownloadUrlParameters* params) {
  stall_count_ = 0;
  if (params == nullptr) return;
  // Replaced before the state is looked at, so even a call that the state then ignores leaves the
  // new parameters in place.
  params_ = params;
  if (event_log_ != nullptr) {
    Vek::WValue::Dict entry;
    Vek::IVorlUrlUtils* urls = GetVorlUrlUtils();
    if (urls != nullptr && !GetURL().empty()) entry.Set("url", urls->MaskUrlForLog(GetURL()));
    entry.Set("downloadId", Vek::WideToUtf8(guid_.view())).Set("resume_download", true);
    (void)event_log_->AddEntry(kEventDownloadRequested, ns_event_log::EventLogPhase_None, std::move(entry));
  }
  initial_offset_ = static_cast<int32_t>(static_cast<uint32_t>(received_bytes_ & 0xFFFFFFFF));
  switch (state_) {
    case ItemInternalState::TARGET_PENDING:
    case ItemInternalState::IN_PROGRESS:
      if (!paused_) return;
      paused_ = false;
      if (job_ != nullptr) job_->Resume(true);
      auto_resume_count_ = 0;
      resumed_by_caller_ = true;
      resumed_with_offset_ = false;
      NotifyObservers();
      return;
    case ItemInternalState::INTERRUPTED:
      ++auto_resume_count_;
      // Tested before paused_ is cleared: ending a pause, like a user's resume, gives a full set
      // of automatic attempts again. Other calls use one up, and at the limit the item stays
      // interrupted though observers are still told.
      if (paused_ || user_resume) auto_resume_count_ = 0;
      resumed_by_caller_ = true;
      resumed_with_offset_ = false;
      paused_ = false;
      if (auto_resume_count_ < kMaxAutoResumes) ResumeAfterInterrupt();
      NotifyObservers();
      return;
    default:
      return;
  }
}

// A completing, complete or already cancelled item keeps its state, but its observers are notified
// all the same.
void DownloadItemImpl::Cancel(bool user_cancel) {
  InterruptKeepingBytes(0, user_cancel ? DOWNLOAD_INTERRUPT_REASON_USER_CANCELED : DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN);
  NotifyObservers();
}

void DownloadItemImpl::Remove(std::function<void()> done) {
  // The removal runs later on the main runner, and the weak holder turns it into nothing if the
  // item is gone by then.
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  std::shared_ptr<vorltask::ITask> task =
      MakeXferTask(::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadItemImpl::Remove"), main_task_key_, [holder] {
        std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
        if (strong == nullptr || strong->item == nullptr) return;
        DownloadItemImpl* item = strong->item;
        // A copy, so an observer may unregister during its callback. The delegate comes last
        // because it may let go of the item, which is not touched afterwards.
        const std::vector<Observer*> observers = item->observers_;
        for (Observer* observer : observers) observer->OnItemRemoved(item);
        if (item->delegate_ != nullptr) item->delegate_->DownloadRemoved(item);
      });
  if (task != nullptr && done) (void)task->AttachCompletion(std::move(done));
  (void)PostXferTask(vorltask::kMainThreadRunner, task);
}

void DownloadItemImpl::CheckDownloadFileSafe(std::function<void()> done) {
  if (download_file_ == nullptr) {
    // Without a file, done runs before this method returns; otherwise it is passed on to the
    // disposal.
    if (done) done();
    return;
  }
  file_attached_->store(false, std::memory_order_release);
  DisposeFile(FileDisposal::kDetach, std::move(done));
}

}  // namespace wXfer
