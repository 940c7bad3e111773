/*
 * Decides, some time after the download file is ready, whether extra ranged requests are worth
 * making, and starts them. OnDownloadFileInitialized or Resume schedules a delayed task;
 * DecideSliceRequests then works out the missing ranges and may split a slow tail, and
 * LaunchSliceRequests creates workers for the ranges the main request will not fill. Each worker's
 * stream comes back through OnSliceStreamReady and joins the file at its offset. Until
 * slices_launched_ is set, pausing and cancelling act on the waiting task; after that, cancelling
 * goes to the workers.
 */
#include "wNet/filexfer/download/parallel_download_job.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

ParallelDownloadJob::ParallelDownloadJob(DownloadItem* item, std::function<void(bool)> cancel_request,
                                         const DownloadCreateInfo& info)
    : DownloadJobImpl(item, std::move(cancel_request), true),
      main_offset_(info.save_info_offset),
      main_length_(info.total_bytes),
      weak_holder_(WeakSelf::Make(this)) {
  // LaunchSliceRequests compares this snapshot with the later state to tell whether the main
  // request has finished the hole it began in.
  if (item != nullptr) slices_at_start_ = item->GetSlices();
}

ParallelDownloadJob::~ParallelDownloadJob() {
  // Emptied first, so a build task that still fires finds no job.
  weak_holder_->object = nullptr;
  CancelBuildTask();
  slice_workers_.clear();  // each worker cancels its request
}

int32_t ParallelDownloadJob::SliceRequestCount() const {
  const int64_t count = platform::settings::GetInt(kSliceCountSetting, kDefaultSliceCount);
  // A setting of 40 becomes 16 and -2 becomes 0. Clamping in 64 bits before the cast keeps a huge
  // value from wrapping.
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, kMaxSliceCount));
}

int64_t ParallelDownloadJob::MinimumSliceBytes() const {
  return platform::settings::GetInt(kMinimumSliceBytesSetting, kDefaultMinimumSliceBytes);
}

int64_t ParallelDownloadJob::MinimumRemainingSeconds() const {
  return platform::settings::GetInt(kMinimumRemainingSecondsSetting, kDefaultMinimumRemainingSeconds);
}

int64_t ParallelDownloadJob::BuildDelayMs() {
  return std::clamp<int64_t>(platform::settings::GetInt(kBuildDelaySetting, kDefaultBuildDelayMs), 0,
                             kMaxBuildDelayMs);
}

int64_t ParallelDownloadJob::SpeedCeiling() {
  return platform::settings::GetInt(kSpeedCeilingSetting, kDefaultSpeedCeiling);
}

void ParallelDownloadJob::OnDownloadFileInitialized(const FileInitializedCallback& callback,
                                                    DownloadInterruptReason reason, int64_t bytes_discarded) {
  // Taken before the base call, because the job may be destroyed during it and no member may be
  // touched afterwards without asking this pointer.
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  DownloadJobImpl::OnDownloadFileInitialized(callback, reason, bytes_discarded);
  ParallelDownloadJob* self = WeakSelf::Get(weak);  // the item may have let the job go meanwhile
  if (self != nullptr && reason == DOWNLOAD_INTERRUPT_REASON_NONE) self->BuildParallelRequestAfterDelay();
}

void ParallelDownloadJob::BuildParallelRequestAfterDelay() {
  // One build waits at a time; a second call leaves the first timer running.
  if (build_task_ != nullptr) return;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  build_task_ = MakeXferTask(
      WXFER_TASK_LOCATION("ParallelDownloadJob::BuildParallelRequestTimer"), {},
      [weak] {
        ParallelDownloadJob* self = WeakSelf::Get(weak);
        if (self == nullptr || self->build_task_ == nullptr) return;
        // Moving the task out marks the build as no longer pending, while the local reference
        // keeps the running task alive until the decision is made.
        const std::shared_ptr<vorltask::ITask> running = std::move(self->build_task_);
        self->DecideSliceRequests();
      },
      BuildDelayMs());
  // Dropping a task that could not be posted lets a later Resume schedule a new one.
  if (!PostXferTask(vorltask::kMainThreadRunner, build_task_)) build_task_.reset();
}

void ParallelDownloadJob::CancelBuildTask() {
  if (build_task_ != nullptr) build_task_->Stop();
  build_task_.reset();
}

void ParallelDownloadJob::DecideSliceRequests() {
  DownloadItem* download = item();
  // Checked now and not when scheduling, since the item may have left IN_PROGRESS during the
  // delay.
  if (job_cancelled_ || download == nullptr || download->GetState() != DownloadPublicState::IN_PROGRESS) return;
  std::vector<ReceivedSlice> slices = ComputeSlicesToFetch(download->GetSlices());
  // The main request cannot fill a gap that lies before its own start, so such a download gets no
  // slices.
  if (slices.empty() || slices.front().offset < main_offset_) return;
  if (slices.size() == 1) {
    // Only the tail is missing: split it when it is slow and would take long.
    const int64_t total = download->GetTotalSize();
    // Without a known total there is no time left to estimate, and the tail stays whole.
    if (total > 0) {
      int64_t speed = download->GetBytesPerSecond();
      // Speeds of 0 and 1 both count as 1, which keeps the division below defined.
      if (speed < 2) speed = 1;
      const int64_t seconds_left = (total - download->GetReceivedSize()) / speed;
      // With 100,000,000 bytes in total, 40,000,000 received and 1,000,000 per second, 60 seconds
      // remain. That is above the default 15 and the speed is below the default ceiling of
      // 2,097,152, so the tail is split; at 3,000,000 per second it would stay whole.
      if (speed < SpeedCeiling() && seconds_left > MinimumRemainingSeconds()) {
        const int64_t from = slices.front().offset;
        // The length runs to the main request's end: a main offset of 1,000, a main length of
        // 9,000 and a tail from 4,000 leave 10,000 - 4,000 = 6,000 bytes to split.
        slices = SplitRemainingContent(from, main_offset_ + main_length_ - from, MinimumSliceBytes(),
                                       SliceRequestCount());
      }
    }
  }
  const std::vector<ReceivedSlice>& received = download->GetSlices();
  // The data already reaches the end of the resource: no open tail to fetch.
  if (!received.empty() && received.back().finished && !slices.empty()) slices.pop_back();
  if (slices.empty()) return;
  WLOG(ambit::kLogInfo, "Pj3sLcDe9Qa", << "slices=" << slices.size() << " main_offset=" << main_offset_
                                       << " first=" << slices.front().offset);
  LaunchSliceRequests(slices);
  // The early returns above leave this false, so a later Resume can schedule another decision.
  slices_launched_ = true;
}

void ParallelDownloadJob::LaunchSliceRequests(const std::vector<ReceivedSlice>& slices) {
  // The main request fills the first slice, unless it has already filled the hole it started at
  // and the first missing range now lies beyond it.
  bool first_needs_request = false;
  const std::vector<ReceivedSlice> holes_at_start = ComputeSlicesToFetch(slices_at_start_);
  if (holes_at_start.size() >= 2) {
    // Say the first hole was 50 bytes at 100 and the next began at 300. A first missing offset of
    // 120 is not past 150, so the main request is still filling that hole; 300 is past it, so that
    // slice needs its own worker.
    const ReceivedSlice& first_hole = holes_at_start.front();
    first_needs_request = slices.front().offset > first_hole.offset + first_hole.received_size;
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    if (i == 0 && !first_needs_request) continue;
    CreateSliceRequest(slices[i].offset);
  }
}

void ParallelDownloadJob::CreateSliceRequest(int64_t offset) {
  // The worker belongs to this call until it enters the map, so an early return destroys it.
  auto worker = std::make_unique<DownloadWorker>(this, offset);
  DownloadItem* download = item();
  const xqv::ref_auto_ptr<DownloadUrlParameters> source =
      download != nullptr ? download->GetDownloadParameters() : xqv::ref_auto_ptr<DownloadUrlParameters>();
  if (source == nullptr || source->save_info() == nullptr) return;
  xqv::ref_auto_ptr<DownloadUrlParameters> params(
      new DownloadUrlParameters(source->url, source->save_info()->file_path.AsWide()));
  // Copied before the validators and the offset are set, so that those values are the ones that
  // stay.
  CopyDownloadParameters(params.get(), source.get());
  // A slice must continue the version of the resource the main response started: it carries that
  // response's validators (a fresh download's own parameters have none), so a changed resource is
  // answered whole and never spliced.
  if (!download->GetETag().empty()) params->etag = download->GetETag();
  if (!download->GetLastModifiedTime().empty()) params->last_modified = download->GetLastModifiedTime();
  // Must equal the offset given to the worker, which compares the response's offset with its own
  // and treats a difference as an ignored range.
  params->save_info()->offset = offset;
  worker->StartSliceRequest(params, download->GetEventLogSource());
  if (slice_workers_.count(offset) != 0) return;  // the first worker stays; this one (and its request) goes
  slice_workers_.emplace(offset, std::move(worker));
}

void ParallelDownloadJob::OnSliceStreamReady(DownloadWorker* worker, std::shared_ptr<InputStream> stream,
                                             std::shared_ptr<DownloadCreateInfo> /*create_info*/) {
  if (worker == nullptr) return;
  // A stream that was not added has no reader in the file, so its request is stopped.
  if (!AddInputStream(std::move(stream), worker->slice_offset())) worker->Cancel();
}

void ParallelDownloadJob::CancelRequestAtOffset(int64_t offset) {
  if (offset == main_offset_) {
    DownloadJob::Cancel(false);  // the main request's owner stops it
    return;
  }
  auto found = slice_workers_.find(offset);
  // The cancelled worker stays in the map, so its offset remains taken.
  if (found != slice_workers_.end()) found->second->Cancel();
}

void ParallelDownloadJob::Pause() {
  DownloadJobImpl::Pause();
  // Running workers are not stopped here. A build that was still waiting is scheduled again by
  // Resume with the full delay.
  if (!slices_launched_) CancelBuildTask();
}

void ParallelDownloadJob::Resume(bool resume_request) {
  DownloadJobImpl::Resume(resume_request);
  if (resume_request && !slices_launched_ && build_task_ == nullptr) BuildParallelRequestAfterDelay();
}

void ParallelDownloadJob::Cancel(bool user_cancel) {
  // Never cleared, so a build that Resume schedules after a cancel ends at the first check in
  // DecideSliceRequests.
  job_cancelled_ = true;
  DownloadJobImpl::Cancel(user_cancel);
  if (!slices_launched_) {
    CancelBuildTask();
    return;
  }
  // Each call only flags its worker and posts the release, so the map does not change during the
  // loop.
  for (auto& entry : slice_workers_) entry.second->Cancel();
}

}  // namespace wXfer
