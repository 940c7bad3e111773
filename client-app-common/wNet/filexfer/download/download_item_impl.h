// One download from the moment its response head arrives until it is complete, cancelled or
// removed (`wXfer::DownloadItemImpl`): its state machine, target path, progress and received
// slices, interruption and resumption, the final hash check and rename, and its observers.
//
// Threads and ownership:
// - All item state lives on "main.thread.runner"; every operation is called there.
// - The item owns its download file and its job. The file works on "xfer_download_task_runner";
//   whenever the item lets its file go (detach, cancel, replacement, destruction) the file travels
//   in a task to that runner and is destroyed there, after every file task posted before it.
// - The file reports through the item's destination relay (GetDestinationObserver): a small
//   object the file may call on the file runner, which only posts tasks to the main runner. The
//   relay outlives the file (the file's last task holds it), so a file never calls into a
//   destroyed item.
// - Tasks posted to the main runner hold the item's weak holder and do nothing once the item is
//   gone. Tasks on the file runner never touch the item: they hold the file, a copy of what they
//   need, and the shared file-attached flag, which a release on the main runner clears first.
// - Destroying the item cancels its tasks under "<guid>@main" and "<guid>@io"; its file, destroyed
//   on the file runner, cancels its own ("<guid>@file_io=<n>", "<guid>@file_main=<n>", one n per
//   file object, so a file going away never cancels the next file's tasks).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/download/download_job.h"

namespace wXfer {

class DownloadItemImpl;

// The item's internal states; DebugDownloadStateString prints their names.
enum class ItemInternalState : int32_t {
  INITIAL = 0,
  TARGET_PENDING = 1,
  INTERRUPTED_TARGET_PENDING = 2,
  TARGET_RESOLVED = 3,
  IN_PROGRESS = 4,
  COMPLETING = 5,
  COMPLETE = 6,
  INTERRUPTED = 7,
  RESUMING = 8,
  CANCELLED = 9,
  MAX = 10,  // no valid state (a restored entry whose public state is unknown)
};

std::string DebugDownloadStateString(ItemInternalState state);
DownloadPublicState PublicStateOf(ItemInternalState state);
ItemInternalState InternalStateOfPublic(int32_t public_state);

struct DownloadItemWeakHolder {
  DownloadItemImpl* item = nullptr;
};

// What a resume-cache entry gives back to make a restored item.
struct DownloadItemRestoreInfo {
  Vek::CStringT<wchar_t> guid;
  uint32_t id = 0;
  Vek::FilePath current_path;
  Vek::FilePath target_path;
  std::vector<std::string> url_chain;
  std::string mime_type;
  std::string original_mime_type;
  Vek::Time start_time;
  Vek::Time end_time;
  std::string etag;
  std::string last_modified;
  int64_t received_bytes = 0;
  int64_t total_bytes = 0;
  int32_t auto_resume_count = 0;
  DownloadInterruptReason last_reason = DOWNLOAD_INTERRUPT_REASON_NONE;
  bool paused = false;
  std::vector<ReceivedSlice> received_slices;
  int64_t range_start = -1;
  int64_t range_end = -1;
  std::string url_token;
  int32_t public_state = 0;  // DownloadPublicState as stored
  std::string hash_text;
};

class DownloadItemImpl : public DownloadItem, public DownloadDestinationObserver {
 public:
  // Error codes the item sets.
  static constexpr int32_t kErrorStalled = 5003;       // no new byte for kStallUpdates reports
  static constexpr int32_t kErrorFileSetup = 5008;     // the file could not be initialised or renamed for its target
  static constexpr int32_t kErrorFinalRename = 5060;   // the final rename (or the hash check) failed
  // Progress reports (one every 500 ms) without a new byte before the download counts as stalled.
  static constexpr int32_t kStallUpdates = 240;
  // Automatic resumes allowed in a row.
  static constexpr int32_t kMaxAutoResumes = 3;
  // Bytes fetched again and compared when a resume has no validator.
  static constexpr int64_t kValidationBytes = 1024;

  // A new download, from its response.
  DownloadItemImpl(DownloadItemImplDelegate* delegate, uint32_t id, const DownloadCreateInfo& info);
  // A download restored from the resume cache.
  DownloadItemImpl(DownloadItemImplDelegate* delegate, const DownloadItemRestoreInfo& info);
  ~DownloadItemImpl() override;

  // DownloadItem.
  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  void NotifyObservers() override;
  const Vek::CStringT<wchar_t>& GetFileSha256() const override { return file_sha256_; }
  void Pause(bool suspend) override;
  void Resume(bool user_resume, DownloadUrlParameters* params) override;
  void Cancel(bool user_cancel) override;
  void Remove(std::function<void()> done) override;
  uint32_t GetId() const override { return id_; }
  const Vek::CStringT<wchar_t>& GetGuid() const override { return guid_; }
  DownloadPublicState GetState() const override { return PublicStateOf(state_); }
  DownloadInterruptReason GetInterruptReason() const override { return last_reason_; }
  void SetErrorCode(int32_t code) override { error_code_ = code; }
  int32_t GetErrorCode() const override { return error_code_; }
  void SetEncryptOptions(const DownloadEncryptOptions& options) override;
  const DownloadEncryptOptions& GetEncryptOptions() const override { return encrypt_options_; }
  bool IsPaused() const override { return paused_; }
  bool GetRecordFlag() const override { return record_flag_; }
  int64_t GetDiscardedBytes() const override { return bytes_discarded_; }
  int32_t GetAutomaticResumes() const override { return auto_resume_count_; }
  const std::string& GetURL() const override;
  const std::vector<std::string>& GetUrlList() const override { return url_chain_; }
  std::string GetMimeType() const override { return mime_type_; }
  std::string GetFirstMimeType() const override { return original_mime_type_; }
  const std::string& GetLastModifiedTime() const override { return last_modified_; }
  const std::string& GetETag() const override { return etag_; }
  const std::string& GetUrlToken() override;
  const Vek::FilePath& GetCurrentPath() const override { return current_path_; }
  const Vek::FilePath& GetTargetPath() const override { return target_path_; }
  const Vek::FilePath& GetTargetFilePathWithMimeExtension() const override { return target_path_with_mime_ext_; }
  const Vek::FilePath& GetRequestedPath() const override { return forced_file_path_; }
  const std::string& GetHashText() const override { return hash_text_; }
  DownloadFile* GetFileObject() const override { return download_file_.get(); }
  int64_t GetBytesPerSecond() const override { return paused_ ? 0 : bytes_per_second_; }
  bool IsAllDataWritten() const override { return all_data_saved_; }
  int64_t GetTotalSize() const override { return total_bytes_; }
  int64_t GetReceivedSize() const override { return received_bytes_; }
  const std::vector<ReceivedSlice>& GetSlices() const override { return received_slices_; }
  Vek::Time GetStartTime() const override { return start_time_; }
  Vek::Time GetEndTime() const override { return end_time_; }
  bool UsesParallelRequests() const override;
  std::string DescribeForLog(bool verbose) const override;
  const std::string& GetMainTaskKey() const override { return main_task_key_; }
  void CheckDownloadFileSafe(std::function<void()> done) override;
  bool GetResumeOption() const override;
  void SetEventLogSource(std::shared_ptr<ns_event_log::EventLogWithSource> source) override {
    event_log_ = std::move(source);
  }
  std::shared_ptr<ns_event_log::EventLogWithSource> GetEventLogSource() const override { return event_log_; }
  void UpdateDiagnostics(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) override;
  void ReportTelemetry() override;
  xqv::ref_auto_ptr<DownloadUrlParameters> GetDownloadParameters() const override { return params_; }
  void SetResponseRecord(std::shared_ptr<DownloadResponseEntity> record) override {
    response_record_ = std::move(record);
  }
  std::shared_ptr<DownloadResponseEntity> GetResponseRecord() const override { return response_record_; }
  int64_t GetResponseTotal() const override { return response_total_; }
  std::string GetStateName() const override { return DebugDownloadStateString(state_); }
  void Start(std::unique_ptr<DownloadFile> file, std::function<void(bool)> cancel_request,
             const DownloadCreateInfo& create_info) override;
  DownloadDestinationObserver* GetDestinationObserver() override;
  void SetTotalSize(int64_t total) override { total_bytes_ = total; }
  void OnAllDataWritten(int64_t total_bytes) override;
  void OnDownloadTargetDetermined(DownloadTargetInfo info) override;
  void TakeValidatorsOnResume(const DownloadCreateInfo& create_info) override;

  // DownloadDestinationObserver (main runner); the bridges post to it.
  void DestinationUpdate(int64_t bytes_so_far, int64_t bytes_per_sec, const std::vector<ReceivedSlice>& slices) override;
  void DestinationError(DownloadInterruptReason reason, int64_t bytes_so_far) override;
  void DestinationCompleted(int64_t total_bytes) override;
  void DestinationUpdateBridge(int64_t bytes_so_far, int64_t bytes_per_sec,
                               const std::vector<ReceivedSlice>& slices) override;
  void DestinationErrorBridge(DownloadInterruptReason reason, int64_t bytes_so_far) override;
  void DestinationCompletedBridge(int64_t total_bytes, bool file_closed) override;

  // The state machine (main runner).
  void DetermineDownloadTarget();
  void OnDownloadFileInitialized(DownloadInterruptReason result, int64_t bytes_discarded);
  void OnDownloadRenamed(DownloadInterruptReason reason, const Vek::FilePath& path);
  void OnTargetResolved();
  void MaybeCompleteDownload();
  bool IsReadyToComplete(std::function<void()> done) const;
  void OnDownloadCompleting();
  void OnDownloadRenamedToFinalName(DownloadInterruptReason reason, const Vek::FilePath& full_path);
  void MarkCompleted();
  void InterruptKeepingBytes(int64_t bytes_so_far, DownloadInterruptReason reason);
  void InterruptDiscardingBytes(DownloadInterruptReason reason) { InterruptKeepingBytes(0, reason); }
  void RecordProgress(int64_t bytes_so_far, int64_t bytes_per_sec);
  void ReleaseDownloadFile(bool destroy_file);
  void DeleteDownloadFile();
  void ResumeAfterInterrupt();
  ResumeKind CurrentResumeKind() const;
  bool IsFileModeWithoutPath(const Vek::FilePath& path) const;
  void ChangeState(ItemInternalState state);

  ItemInternalState internal_state() const { return state_; }
  DownloadJob* job() const { return job_.get(); }
  int32_t pending_interrupt_reason() const { return pending_interrupt_reason_; }
  int32_t auto_retry_times() const { return auto_retry_times_; }

 private:
  class DestinationRelay;
  enum class FileDisposal { kDetach, kCancel };

  void InitCommon(DownloadItemImplDelegate* delegate);
  void AddEventLogEntry(int32_t type, Vek::WValue::Dict params = {});
  // Takes the file out of the item and destroys it on the file runner (after detaching or
  // cancelling it); `done` runs on the file runner once that is done.
  void DisposeFile(FileDisposal disposal, std::function<void()> done = {});
  void PostToMain(const char* name, int line, std::function<void(DownloadItemImpl*)> body);
  void OnFinalHashComputed(const Vek::CStringT<wchar_t>& hash);

  // Identity and request.
  Vek::CStringT<wchar_t> guid_;
  uint32_t id_ = 0;
  std::vector<std::string> url_chain_;
  std::string save_info_text_;
  Vek::FilePath forced_file_path_;
  Vek::Time start_time_;
  int64_t range_start_ = -1;
  int64_t range_end_ = -1;
  std::string mime_type_;
  std::string original_mime_type_;
  std::string last_modified_;
  std::string etag_;
  std::string url_token_;
  xqv::ref_auto_ptr<DownloadUrlParameters> params_;
  DownloadEncryptOptions encrypt_options_;

  // Destination.
  Vek::FilePath target_path_;
  Vek::FilePath target_path_with_mime_ext_;
  Vek::FilePath current_path_;
  int64_t received_bytes_ = 0;
  bool all_data_saved_ = false;
  std::string hash_text_;
  Vek::Time end_time_;
  int32_t target_flag_ = 0;
  Vek::CStringT<wchar_t> resume_path_text_;
  Vek::CStringT<wchar_t> file_sha256_;

  // Progress and status.
  ItemInternalState state_ = ItemInternalState::INITIAL;
  int64_t total_bytes_ = 0;
  int64_t response_total_ = 0;
  int64_t bytes_per_second_ = 0;
  int64_t bytes_discarded_ = 0;
  std::vector<ReceivedSlice> received_slices_;
  DownloadInterruptReason last_reason_ = DOWNLOAD_INTERRUPT_REASON_NONE;
  int32_t pending_interrupt_reason_ = 0;
  int32_t error_code_ = 0;
  bool paused_ = false;
  bool record_flag_ = false;
  int64_t received_at_mismatch_ = -1;
  int32_t auto_resume_count_ = 0;
  int32_t stall_count_ = 0;
  bool slices_hit_ = false;
  bool restored_from_history_ = false;
  int32_t initial_offset_ = 0;  // low 32 bits of the received bytes at the last Resume (telemetry)
  int32_t auto_retry_times_ = 0;
  bool resumed_by_caller_ = false;
  bool resumed_with_offset_ = false;
  bool notifying_observers_ = false;

  // Collaborators.
  std::vector<Observer*> observers_;
  DownloadItemImplDelegate* delegate_ = nullptr;
  std::unique_ptr<DownloadFile> download_file_;
  // Shared with the file-runner tasks of this item; cleared on the main runner when the file is
  // released, so a task posted before the release leaves the file alone.
  std::shared_ptr<std::atomic<bool>> file_attached_;
  std::unique_ptr<DownloadJob> job_;
  std::shared_ptr<ns_event_log::EventLogWithSource> event_log_;
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics_;
  std::shared_ptr<DownloadResponseEntity> response_record_;
  std::string main_task_key_;
  std::string io_task_key_;
  std::shared_ptr<DownloadItemWeakHolder> weak_holder_;
  std::shared_ptr<DestinationRelay> relay_;
};

}  // namespace wXfer
