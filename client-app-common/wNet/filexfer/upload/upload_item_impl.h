// The live record of one upload (`wXfer::UploadItemImpl`): identity and source, state, progress and
// timestamps, the multipart data needed to continue it, and the job that does the work, whose
// delegate it is (a simple job's and a multipart job's).
//
// Threads: "main.thread.runner" only; jobs call the delegate operations there. Nothing is locked.
// Observers are told from a copy of the observer set, so they may add or remove themselves
// meanwhile. A job the item lets go (a fallback, a restart, a cancel) is released by a posted task,
// never inside one of the job's own calls. Ownership: the in-progress manager owns items; an item
// owns its job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_job.h"
#include "wNet/filexfer/upload/upload_job_params.h"

namespace wXfer {

struct UploadDBEntry;

class UploadItemImpl : public UploadItem, public MultiPartJobDelegate {
 public:
  using StateCallback = std::function<void(const Vek::CStringT<wchar_t>&, UploadState)>;

  // From a job parameters record: state IN_PROGRESS, created now, no job yet.
  explicit UploadItemImpl(const UploadJobParams& record);
  // From a resume entry; the factory then applies the record (ApplyJobParams).
  explicit UploadItemImpl(const UploadDBEntry& entry);
  ~UploadItemImpl() override;
  UploadItemImpl(const UploadItemImpl&) = delete;
  UploadItemImpl& operator=(const UploadItemImpl&) = delete;

  // UploadItem.
  void AddObserver(Observer* observer) override { observers_.insert(observer); }
  void RemoveObserver(Observer* observer) override { observers_.erase(observer); }
  UploadState GetState() const override { return state_; }
  int32_t GetLastError() const override { return last_error_; }
  bool IsPaused() const override { return state_ == UploadState::PAUSED; }
  bool IsDone() const override { return state_ == UploadState::COMPLETE; }
  bool IsCancelled() const override { return state_ == UploadState::CANCELLED; }
  const Vek::CStringT<wchar_t>& GetId() const override { return id_; }
  const Vek::CStringT<wchar_t>& GetFilePath() const override { return path_text_; }
  const std::string& GetUrl() const override { return url_; }
  int64_t GetBytesSent() const override { return bytes_sent_; }
  int64_t GetTotalSize() const override { return bytes_to_send_; }
  int64_t GetFileBytes() const override { return file_bytes_; }
  int64_t GetStartTime() const override { return start_time_; }
  int64_t GetCreateTime() const override { return create_time_; }
  int64_t GetEndTime() const override { return end_time_; }
  const std::string& GetContentType() const override { return content_type_; }
  bool IsFlagged() const override { return flagged_; }
  bool IsMultipartAllowed() const override { return multipart_allowed_; }
  void Pause() override;
  void Resume() override;
  void Cancel(bool byUser) override;
  const std::string& GetUploadId() const override { return upload_id_; }

  // Job delegate.
  void OnJobProgress(int64_t sent, int64_t toSend) override;
  void OnJobCompleted(std::shared_ptr<UploadResponseEntity> entity) override;
  void OnJobFailed(int32_t error, std::shared_ptr<UploadResponseEntity> entity) override;
  void OnPartCompleted(int32_t part, const std::string& tag) override;
  void OnMultipartInitiated(const MultipartInitiatedRecord& record) override;
  void OnJobPhase(int32_t phase) override;
  void OnResumeDataInvalid() override;
  bool FallBackToSimpleUpload() override;

  // Copies the record in; the id, sizes and update time come from it (a rebuilt item).
  void ApplyJobParams(const UploadJobParams& record);
  void SetJob(std::unique_ptr<UploadJob> job) { job_ = std::move(job); }
  UploadJob* job() const { return job_.get(); }
  void SetStateCallback(StateCallback callback) { state_callback_ = std::move(callback); }
  // Stores the state; observers hear an update when it changed.
  void SetState(UploadState state);
  // Starts the job once the manager has installed its observers.
  void StartJob();
  // An interrupted item asked for again: it forgets its end, gets a new job (a multipart upload
  // continues its recorded server session when it has one) and runs again. True when it did.
  bool RestartAfterInterrupt();

  const Vek::FilePath& path() const { return path_; }
  const UploadJobParams& job_params() const { return job_params_; }
  const std::shared_ptr<UploadResponseEntity>& response() const { return response_; }
  const std::string& server_path() const { return server_path_; }
  const std::string& metadata() const { return metadata_; }
  int64_t part_size() const { return part_size_; }
  int32_t part_count() const { return part_count_; }
  const std::map<int32_t, std::string>& part_tags() const { return part_tags_; }
  int64_t update_time() const { return update_time_; }
  bool interrupted() const { return interrupted_; }

 private:
  void NotifyUpdated();
  void Complete();
  void Interrupt(int32_t error);
  // Forgets the recorded server session in the item and its record.
  void ClearResumeState();
  // Cancels the job (not by the user) and hands it to a posted task that destroys it.
  void RetireJob();

  Vek::CStringT<wchar_t> id_;
  Vek::FilePath path_;
  Vek::CStringT<wchar_t> path_text_;
  std::string url_;
  UploadState state_ = UploadState::IN_PROGRESS;
  int32_t phase_ = 0;
  int32_t last_error_ = 0;
  int64_t bytes_sent_ = 0;
  int64_t bytes_to_send_ = 0;
  int64_t start_time_ = 0;
  int64_t create_time_ = 0;
  int64_t end_time_ = 0;
  std::string content_type_;
  bool multipart_allowed_ = false;
  std::shared_ptr<UploadResponseEntity> response_;
  std::string upload_id_;
  std::string server_path_;
  std::string metadata_;
  int64_t part_size_ = 0;
  int32_t part_count_ = 0;
  std::map<int32_t, std::string> part_tags_;
  bool flagged_ = false;
  std::string unused_text_;
  int64_t file_bytes_ = 0;
  int64_t update_time_ = 0;
  std::unique_ptr<UploadJob> job_;
  UploadJobParams job_params_;
  std::set<Observer*> observers_;
  StateCallback state_callback_;
  bool user_cancelled_ = false;
  bool interrupted_ = false;
};

}  // namespace wXfer
