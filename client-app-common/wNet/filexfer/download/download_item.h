// The public face of one download (`wXfer::DownloadItem`) with its observer, public states and
// received slices, the face a download destination reports through
// (`wXfer::DownloadDestinationObserver`), and the answer of target determination
// (`wXfer::DownloadTargetInfo`).
//
// Threads: every DownloadItem operation is called on "main.thread.runner", where all item state
// lives. A destination calls the three *Bridge operations on "xfer_download_task_runner"; each only
// posts a task that runs the matching non-bridge operation on the main runner. Observers are told
// synchronously on the main runner; a notification started inside another one is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/file_path.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/received_slice.h"

namespace wNet {
struct FileTransferDiagnosticInfo;
}

namespace wXfer {

class DownloadFile;
class DownloadResponseEntity;

// What a caller sees of a download's progress.
enum class DownloadPublicState : int32_t {
  IN_PROGRESS = 0,
  COMPLETE = 1,
  CANCELLED = 2,
  INTERRUPTED = 3,
  INVALID_STATE = 4,
};

// The answer of target determination.
struct DownloadTargetInfo {
  Vek::FilePath target_path;        // where the file ends
  Vek::FilePath intermediate_path;  // where it is written meanwhile
  Vek::FilePath aux_path;           // not used by the item
  std::string mime_type;            // replaces the item's MIME type when not empty
  int32_t aux_value = 0;            // not used by the item
  int32_t target_flag = 0;          // kept by the item
  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_NONE;
  int32_t aux_value2 = 0;           // not used by the item
};

// How a download destination reports to its item. The non-bridge operations run on the main
// runner; the bridges are called on the file runner and post to the main runner.
class DownloadDestinationObserver {
 public:
  virtual ~DownloadDestinationObserver() = default;
  virtual void DestinationUpdate(int64_t bytes_so_far, int64_t bytes_per_sec,
                                 const std::vector<ReceivedSlice>& slices) = 0;
  virtual void DestinationError(DownloadInterruptReason reason, int64_t bytes_so_far) = 0;
  virtual void DestinationCompleted(int64_t total_bytes) = 0;
  virtual void DestinationUpdateBridge(int64_t bytes_so_far, int64_t bytes_per_sec,
                                       const std::vector<ReceivedSlice>& slices) = 0;
  virtual void DestinationErrorBridge(DownloadInterruptReason reason, int64_t bytes_so_far) = 0;
  virtual void DestinationCompletedBridge(int64_t total_bytes, bool file_closed) = 0;
};

class DownloadItem {
 public:
  using ReceivedSlice = wXfer::ReceivedSlice;

  class Observer {
   public:
    virtual void OnDownloadUpdated(DownloadItem* /*item*/) {}
    virtual void OnItemOpened(DownloadItem* /*item*/) {}
    virtual void OnItemRemoved(DownloadItem* /*item*/) {}
    virtual void OnDownloadDestroyed(DownloadItem* /*item*/) {}

   protected:
    virtual ~Observer() = default;
  };

  virtual ~DownloadItem() = default;

  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;
  virtual void NotifyObservers() = 0;
  // Lower-case hex SHA-256 of the finished file (empty until computed).
  virtual const Vek::CStringT<wchar_t>& GetFileSha256() const = 0;
  virtual void Pause(bool suspend) = 0;
  virtual void Resume(bool user_resume, DownloadUrlParameters* params) = 0;
  virtual void Cancel(bool user_cancel) = 0;
  // `done` runs after the observers and the delegate have heard of the removal.
  virtual void Remove(std::function<void()> done) = 0;
  virtual uint32_t GetId() const = 0;
  virtual const Vek::CStringT<wchar_t>& GetGuid() const = 0;
  virtual DownloadPublicState GetState() const = 0;
  virtual DownloadInterruptReason GetInterruptReason() const = 0;
  virtual void SetErrorCode(int32_t code) = 0;
  virtual int32_t GetErrorCode() const = 0;
  virtual void SetEncryptOptions(const DownloadEncryptOptions& options) = 0;
  virtual const DownloadEncryptOptions& GetEncryptOptions() const = 0;
  virtual bool IsPaused() const = 0;
  virtual bool GetRecordFlag() const = 0;
  virtual int64_t GetDiscardedBytes() const = 0;
  virtual int32_t GetAutomaticResumes() const = 0;
  virtual const std::string& GetURL() const = 0;
  virtual const std::vector<std::string>& GetUrlList() const = 0;
  virtual std::string GetMimeType() const = 0;
  virtual std::string GetFirstMimeType() const = 0;
  virtual const std::string& GetLastModifiedTime() const = 0;
  virtual const std::string& GetETag() const = 0;
  // A digest naming the resource of the URL; computed once (empty when it cannot be made).
  virtual const std::string& GetUrlToken() = 0;
  virtual const Vek::FilePath& GetCurrentPath() const = 0;
  virtual const Vek::FilePath& GetTargetPath() const = 0;
  virtual const Vek::FilePath& GetTargetFilePathWithMimeExtension() const = 0;
  virtual const Vek::FilePath& GetRequestedPath() const = 0;
  virtual const std::string& GetHashText() const = 0;
  virtual DownloadFile* GetFileObject() const = 0;
  virtual int64_t GetBytesPerSecond() const = 0;
  virtual bool IsAllDataWritten() const = 0;
  virtual int64_t GetTotalSize() const = 0;
  virtual int64_t GetReceivedSize() const = 0;
  virtual const std::vector<ReceivedSlice>& GetSlices() const = 0;
  virtual Vek::Time GetStartTime() const = 0;
  virtual Vek::Time GetEndTime() const = 0;
  virtual bool UsesParallelRequests() const = 0;
  virtual std::string DescribeForLog(bool verbose) const = 0;
  virtual const std::string& GetMainTaskKey() const = 0;
  // Detaches the file (the partial data stays on disk); `done` runs after that.
  virtual void CheckDownloadFileSafe(std::function<void()> done) = 0;
  virtual bool GetResumeOption() const = 0;
  virtual void SetEventLogSource(std::shared_ptr<ns_event_log::EventLogWithSource> source) = 0;
  virtual std::shared_ptr<ns_event_log::EventLogWithSource> GetEventLogSource() const = 0;
  virtual void UpdateDiagnostics(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) = 0;
  virtual void ReportTelemetry() = 0;
  virtual xqv::ref_auto_ptr<DownloadUrlParameters> GetDownloadParameters() const = 0;
  virtual void SetResponseRecord(std::shared_ptr<DownloadResponseEntity> record) = 0;
  virtual std::shared_ptr<DownloadResponseEntity> GetResponseRecord() const = 0;
  virtual int64_t GetResponseTotal() const = 0;
  virtual std::string GetStateName() const = 0;
  // Takes the destination (may be null when the response failed) and starts it. `cancel_request`
  // (user_cancel) stops the request that feeds the item.
  virtual void Start(std::unique_ptr<DownloadFile> file, std::function<void(bool)> cancel_request,
                     const DownloadCreateInfo& create_info) = 0;
  virtual DownloadDestinationObserver* GetDestinationObserver() = 0;
  virtual void SetTotalSize(int64_t total) = 0;
  virtual void OnAllDataWritten(int64_t total_bytes) = 0;
  virtual void OnDownloadTargetDetermined(DownloadTargetInfo info) = 0;
  virtual void TakeValidatorsOnResume(const DownloadCreateInfo& create_info) = 0;
};

}  // namespace wXfer
