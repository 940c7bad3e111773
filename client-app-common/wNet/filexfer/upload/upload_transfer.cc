/*
 * Runs part workers for one upload and turns their byte counts into progress for the job. Start
 * creates a stream, a progress record and a worker under the same part number; a worker's end
 * comes back through OnWorkerCompleted or OnWorkerFailed, which drop the part before telling the
 * job. The maps stay on the main thread while the timer task sees only the shared sampler, so a
 * change to the set of progress records has to be followed by a new snapshot.
 */
#include "wNet/filexfer/upload/upload_transfer.h"

#include <algorithm>
#include <utility>

#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

int64_t SampleUploadProgress(const std::vector<std::shared_ptr<UploadPartProgress>>& records, int64_t total,
                             int64_t completed) {
  int64_t sum = completed;
  for (const std::shared_ptr<UploadPartProgress>& record : records) {
    // Capping each record keeps one part from counting for more than its length. With total 1000,
    // completed 400 and one record of length 300 that reports 350 sent, the sum is 700.
    if (record != nullptr) sum += std::min(record->length(), record->sent());
  }
  if (sum < 0) sum = 0;
  return std::min(total, sum);
}

void UploadTransferImpl::ProgressSamplerState::Tick() {
  // The loaded pointer keeps this list alive for the whole tick, even if the main thread publishes
  // a newer one meanwhile.
  const auto records = snapshot.load(std::memory_order_acquire);
  static const std::vector<std::shared_ptr<UploadPartProgress>> kNone;
  const int64_t sent = SampleUploadProgress(records != nullptr ? *records : kNone, total,
                                            completed.load(std::memory_order_acquire));
  if (reporter) reporter(sent, total);
}

UploadTransferImpl::UploadTransferImpl(UploadTransferDelegate* delegate, int64_t total, Vek::CStringT<wchar_t> id)
    : delegate_(delegate), total_(total), sampler_(std::make_shared<ProgressSamplerState>(total)), id_(std::move(id)) {
  // The object's address keeps the keys of two live transfers with the same id apart, so
  // destroying one does not drop the other's timer task.
  timer_key_ = "xfer_upload_progress_timer_" + Vek::WideToUtf8(id_.view()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this));
}

UploadTransferImpl::~UploadTransferImpl() {
  StopProgressTimer();
  CancelUploadTasks(timer_key_);
  // Workers go before the maps they report to would: nothing of theirs reaches this transfer.
  for (auto& [part, worker] : workers_) worker->Cancel();
}

// Calling this again only fills free places: with parallel_parts 3 and two workers alive, one new
// part starts. Parts that already have a worker are skipped, and entries beyond the limit are not
// remembered, so the caller has to pass them again.
void UploadTransferImpl::Start(const UploadTransferSpec& spec) {
  if (spec.file != nullptr) file_ = spec.file;
  for (const UploadPartEntry& entry : spec.parts) {
    if (static_cast<int32_t>(workers_.size()) >= spec.parallel_parts) break;
    if (workers_.count(entry.part_number) != 0) continue;
    std::shared_ptr<UploadSourceStream> stream;
    if (file_ != nullptr && spec.params && spec.params->source_kind == UploadUrlParameters::kSourceFile) {
      stream = file_->GetOrCreateStream(entry.part_number, entry.offset, entry.length);
    }
    // The worker takes its part number and range from the stream, so a part without a file stream
    // still gets one, and its failure is reported under the right number.
    if (stream == nullptr) stream = std::make_shared<UploadSourceStream>(entry.part_number, entry.offset, entry.length);
    auto progress = std::make_shared<UploadPartProgress>(entry.part_number, entry.length);
    streams_[entry.part_number] = stream;
    progresses_[entry.part_number] = progress;
    auto worker = std::make_shared<UploadWorker>(this, stream, progress, file_);
    // These values go in before SendRequest, which may build the request inline on the main thread
    // and hand them to the uploader at once.
    worker->SetUploadId(spec.upload_id);
    worker->SetServerPath(spec.server_path);
    worker->SetMetadata(spec.metadata);
    worker->SetSendSha1(spec.send_sha1);
    workers_[entry.part_number] = worker;
    // Completion and failure come back through posted tasks, not inline, so workers_ does not
    // change under this loop.
    worker->SendRequest(spec.params);
  }
  PublishSnapshot();
  StartProgressTimer();
}

void UploadTransferImpl::PublishSnapshot() {
  if (sampler_ == nullptr) return;
  auto records = std::make_shared<std::vector<std::shared_ptr<UploadPartProgress>>>();
  for (const auto& [part, progress] : progresses_) records->push_back(progress);
  // The release store pairs with the acquire load in Tick. Only the list is frozen: the records
  // are shared, so their sent counts stay live.
  sampler_->snapshot.store(std::move(records), std::memory_order_release);
}

void UploadTransferImpl::StartProgressTimer() {
  if (timer_ != nullptr || sampler_ == nullptr || delegate_ == nullptr) return;
  if (!sampler_->reporter) {
    // Once: a tick of an earlier timer may still be running on the file runner.
    std::shared_ptr<std::atomic<bool>> alive = delegate_->GetAliveFlag();
    // The reporter captures the delegate and its alive flag instead of this, because a running
    // tick may outlast the transfer.
    UploadTransferDelegate* delegate = delegate_;
    sampler_->reporter = [delegate, alive](int64_t sent, int64_t total) {
      if (alive != nullptr && alive->load()) delegate->OnTransferProgressBridge(sent, total);
    };
  }
  std::shared_ptr<ProgressSamplerState> sampler = sampler_;
  if (timer_posted_) return;
  timer_ = PostUploadTask(vorltask::kXferDownloadTaskRunner,
                          wNet::MakeTaskLocation(__FILE__, __LINE__, "UploadTransferImpl::ProgressTimer"), timer_key_,
                          [sampler] { sampler->Tick(); }, 0, kProgressPeriodMs);
  // A failed post leaves both members unset, so the next Start tries again.
  timer_posted_ = timer_ != nullptr;
}

void UploadTransferImpl::StopProgressTimer() {
  if (timer_ == nullptr) return;
  timer_->Stop();
  timer_.reset();
  timer_posted_ = false;
}

void UploadTransferImpl::RemovePart(int32_t part) {
  streams_.erase(part);
  progresses_.erase(part);
  workers_.erase(part);  // a worker reporting now is kept alive by its own task until it returns
  if (file_ != nullptr) file_->RemoveStream(part);
  // Without a new snapshot the sampler would go on counting the removed record, and a finished
  // part of 100 bytes would count as 200 once MarkPartCompleted adds its size.
  PublishSnapshot();
  if (workers_.empty()) StopProgressTimer();
}

void UploadTransferImpl::OnWorkerProgress(int32_t /*part*/, int64_t /*sent*/) {
  if (delegate_ != nullptr) delegate_->OnTransferProgressBridge(GetBytesSent(), total_);
}

void UploadTransferImpl::OnWorkerCompleted(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity) {
  // The length is read first because RemovePart erases the record.
  auto it = progresses_.find(part);
  const int64_t size = it != progresses_.end() ? it->second->length() : 0;
  RemovePart(part);
  if (delegate_ != nullptr) delegate_->OnTransferPartCompletedBridge(part, entity, size);
}

void UploadTransferImpl::OnWorkerFailed(int32_t part, int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) {
  RemovePart(part);
  if (delegate_ != nullptr) delegate_->OnTransferPartFailedBridge(part, code, entity);
}

void UploadTransferImpl::MarkPartCompleted(int32_t part, int64_t size) {
  // A part seen for the first time starts at 0, and only the difference reaches the atomic
  // counter. Marking a part with 500 twice adds 500, then 0; marking it with 300 afterwards adds
  // -200.
  int64_t& stored = completed_sizes_[part];
  const int64_t change = size - stored;
  stored = size;
  if (change != 0 && sampler_ != nullptr) sampler_->completed.fetch_add(change, std::memory_order_acq_rel);
}

int64_t UploadTransferImpl::GetBytesSent() {
  int64_t completed = 0;
  for (const auto& [part, size] : completed_sizes_) completed += size;
  std::vector<std::shared_ptr<UploadPartProgress>> records;
  for (const auto& [part, progress] : progresses_) records.push_back(progress);
  // Uses the same formula as the timer's tick, but reads the main thread's maps instead of the
  // snapshot.
  return SampleUploadProgress(records, total_, completed);
}

void UploadTransferImpl::Pause() {
  for (const auto& [part, worker] : workers_) {
    if (file_ != nullptr) file_->PauseStream(part);
    worker->SetPaused();
  }
}

void UploadTransferImpl::Resume() {
  // The file is not touched here, since each paused worker reactivates its own stream.
  for (const auto& [part, worker] : workers_) worker->Resume();
}

void UploadTransferImpl::Cancel(bool /*byUser*/) {
  StopProgressTimer();
  for (const auto& [part, worker] : workers_) worker->Cancel();
  if (file_ != nullptr) file_->Stop();
  workers_.clear();
  streams_.clear();
  progresses_.clear();
  completed_sizes_.clear();
  // A tick in progress may still hold the sampler, so it is emptied in place rather than replaced.
  if (sampler_ != nullptr) {
    sampler_->completed.store(0, std::memory_order_release);
    sampler_->snapshot.store(std::make_shared<const std::vector<std::shared_ptr<UploadPartProgress>>>(),
                             std::memory_order_release);
  }
}

}  // namespace wXfer
