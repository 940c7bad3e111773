// Download jobs and the small bases of the download side:
// - `wXfer::DownloadJob` / `wXfer::DownloadJobImpl`: connect an item with its download file and the
//   request that feeds it (initialise the file, pause it, cancel the request, add input streams);
//   `MakeJob` picks the job for a download, `CanDownloadInParallel` tells whether it could be split.
// - `wXfer::DownloadItemImplDelegate`: what an item asks of its owner (the in-progress manager).
// - `wXfer::SimpleDownloadManager`: the manager base with its observer list.
// - `wXfer::DownloadFileFactory`: makes the destination of a download.
// - `CopyDownloadParameters` / `CopySaveInfo`: the request options an extra request takes over.
//
// Threads: everything here runs on "main.thread.runner", except the file work a job posts to
// "xfer_download_task_runner" under the file's own task key. A job's tasks hold its weak holder and
// do nothing once the job is gone; the file delivers its callbacks on the main runner, where the
// holder is checked.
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
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_file.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wXfer {

class DownloadItemImpl;
class DownloadJob;
class InputStream;

// Downloads at least this large (bytes) may be split into parallel ranged requests.
inline constexpr int64_t kParallelMinimumTotalBytes = 52'428'800;

struct DownloadJobWeakHolder {
  DownloadJob* job = nullptr;
};

class DownloadJob {
 public:
  using FileInitializedCallback = std::function<void(DownloadInterruptReason reason, int64_t bytes_discarded)>;

  DownloadJob(DownloadItem* item, std::function<void(bool)> cancel_request);
  virtual ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  // Stops the request that feeds the item (the cancel-request callback, when set).
  virtual void Cancel(bool user_cancel);
  // Marks the job paused and stops the item's download file from writing.
  virtual void Pause();
  virtual void Resume(bool resume_request);
  virtual bool CanSplitRequests() const { return false; }
  // The download file met data already written at `offset`: stop the request feeding it.
  virtual void CancelRequestAtOffset(int64_t offset);
  virtual bool QueryJobFlag() const { return false; }
  virtual void OnDownloadFileInitialized(const FileInitializedCallback& callback, DownloadInterruptReason reason,
                                         int64_t bytes_discarded);

  // Initialises `file` on the file runner; `callback` gets the result on the main runner (also
  // when the job is gone by then). Nothing without a file.
  void Start(DownloadFile* file, FileInitializedCallback callback, const std::vector<ReceivedSlice>& slices);

  bool is_paused() const { return paused_; }
  DownloadItem* item() const { return item_; }

 protected:
  // Hands an extra stream to the item's download file at `offset`; false (and the request at that
  // offset cancelled) when the item has no file.
  bool AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset);

 private:
  DownloadItem* item_;
  std::function<void()> callback_holder_;  // kept empty
  std::function<void(bool)> cancel_request_;
  std::shared_ptr<DownloadJobWeakHolder> weak_holder_;
  bool paused_ = false;
  std::string file_task_key_;
};

class DownloadJobImpl : public DownloadJob {
 public:
  DownloadJobImpl(DownloadItem* item, std::function<void(bool)> cancel_request, bool is_parallelizable);
  bool CanSplitRequests() const override { return is_parallelizable_; }

 private:
  bool is_parallelizable_;
};

// True when the download could be split into parallel ranged requests.
bool CanDownloadInParallel(const DownloadCreateInfo& info, DownloadItem* item);
// The feature toggle of parallel downloads (group "web", "EnableParallelDownload" == "true").
bool ParallelDownloadToggleOn();
// The job of a download. Until parallel jobs exist, always a DownloadJobImpl that answers
// CanSplitRequests with CanDownloadInParallel.
std::unique_ptr<DownloadJob> MakeJob(DownloadItem* item, std::function<void(bool)> cancel_request,
                                     const DownloadCreateInfo& info);

// What an item asks of its owner. The defaults are those of an owner that decides nothing.
class DownloadItemImplDelegate {
 public:
  using TargetCallback = std::function<void(DownloadTargetInfo)>;

  DownloadItemImplDelegate() = default;
  virtual ~DownloadItemImplDelegate() = default;
  DownloadItemImplDelegate(const DownloadItemImplDelegate&) = delete;
  DownloadItemImplDelegate& operator=(const DownloadItemImplDelegate&) = delete;

  // Answers at once: target and intermediate path are the item's requested path.
  virtual void DetermineDownloadTarget(DownloadItemImpl* item, TargetCallback callback);
  virtual bool ConfirmCompletion(DownloadItemImpl* /*item*/, std::function<void()> /*done*/) { return false; }
  virtual bool ShouldOpenOnCompletion(DownloadItemImpl* /*item*/, int32_t /*reason*/) { return false; }
  virtual bool ShouldKeepWhenRemoved(DownloadItemImpl* /*item*/, int32_t /*reason*/) { return false; }
  virtual void NoteItemOpened(DownloadItemImpl* /*item*/) {}
  virtual std::string GetAnnotationText() { return std::string(); }
  virtual void ResumeAfterInterrupt(xqv::ref_auto_ptr<DownloadUrlParameters> /*params*/,
                                    std::shared_ptr<ns_event_log::EventLogWithSource> /*source*/) {}
  virtual void NoteItemUpdated(DownloadItemImpl* /*item*/) {}
  virtual void NoteItemRenamed(DownloadItemImpl* /*item*/) {}
  virtual void NoteItemValidated(DownloadItemImpl* /*item*/) {}
  virtual void DownloadRemoved(DownloadItemImpl* /*item*/) {}
  virtual void OnItemInterrupted(DownloadItemImpl* /*item*/) {}
  virtual bool ShouldHideSourceUrl() { return false; }
  virtual bool IsOffTheRecord() { return false; }
  virtual void ReportDiscardedBytes(DownloadItemImpl* /*item*/) {}

  // Items attached to this delegate: each item adds one when made and removes it when destroyed.
  int32_t attached_item_count = 0;
};

// The base of the in-progress manager: its observers.
class SimpleDownloadManager {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnManagerReady() {}
    virtual void OnManagerStopping() {}
    virtual void OnItemCreated(DownloadItem* /*item*/) {}
  };

  SimpleDownloadManager() = default;
  // Tells every observer that the manager goes down.
  virtual ~SimpleDownloadManager();
  SimpleDownloadManager(const SimpleDownloadManager&) = delete;
  SimpleDownloadManager& operator=(const SimpleDownloadManager&) = delete;

  virtual void DownloadUrl(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                           std::shared_ptr<ns_event_log::EventLogWithSource> source) = 0;
  virtual bool CanDownload(DownloadUrlParameters* params) = 0;
  virtual DownloadItemImpl* FindItemByGuid(const Vek::CStringT<wchar_t>& guid) = 0;
  virtual void ReservedOperation() {}

  void NotifyItemCreated(DownloadItem* item);
  void NotifyManagerReady();

 protected:
  std::vector<Observer*> observers_;
};

// Makes the destination of a download: the save info's stream hook set, a stream destination;
// otherwise a file on disk.
class DownloadFileFactory {
 public:
  virtual ~DownloadFileFactory() = default;
  // `default_directory` and `download_id` are carried, not used. `observer` is the item's
  // destination face; `main_task_key` the item's "<guid>@main" key. Null when no destination can
  // be made for the save info.
  virtual std::unique_ptr<DownloadFile> Create(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                               const Vek::FilePath& default_directory,
                                               std::shared_ptr<InputStream> stream, int download_id,
                                               const Vek::CStringT<wchar_t>& guid,
                                               DownloadDestinationObserver* observer,
                                               const std::string& main_task_key);
};

// Takes every request option of `source` into `target` (URL, GUID and count of `target` stay).
void CopyDownloadParameters(DownloadUrlParameters* target, const DownloadUrlParameters* source);
// Takes the save info field by field (the MIME-extension option is not taken).
void CopySaveInfo(DownloadSaveInfo* target, const DownloadSaveInfo* source);

}  // namespace wXfer
