// `wXfer::InProgressFileTransferManager`: everything that is moving. It owns the URL requests of
// downloads that have no item yet (resource downloaders) and the download items, opens the resume
// database at first use and restores the downloads it remembers, turns a request into a URL request
// and a response into an item, tells its delegate (the file-transfer manager) what happened, decides
// each item's target paths and removes items when they ask for it. The file-transfer manager embeds
// it, is its delegate and one of its observers.
//
// Threads: everything on "main.thread.runner". Notifications that may arrive while the caller is
// inside a downloader or an item (a request that stops, an item that asks to be removed, a
// configuration failure) become posted tasks, so an object is destroyed only after its own call
// has returned. Every task holds the manager weakly and does nothing once it is gone; the database
// answers, which may come on the database runner, are forwarded to the main runner first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/database/download_db.h"
#include "wNet/filexfer/database/download_db_cache.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_job.h"
#include "wNet/filexfer/download/url_download_handler.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

class UploadDB;
class UploadDBCache;
class UploadItemImpl;

class InProgressFileTransferManager : public UrlDownloadHandler::Delegate,
                                      public DownloadItemImplDelegate,
                                      public SimpleDownloadManager {
 public:
  // The file-transfer manager's face, called on "main.thread.runner".
  class Delegate {
   public:
    // 1. The resume entries are loaded: requests may start.
    virtual void OnDownloadsInitialized() = 0;
    // 2. An upload item was made (the upload half).
    virtual void OnUploadItemCreated(UploadItem* item) { (void)item; }
    // Uploads may start: the upload resume cache answered its first load, or none will be made.
    virtual void OnUploadsReady() {}
    // 3. A request's item started (item set, reason 0), or the request failed before it had one.
    virtual void OnDownloadStarted(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, DownloadItem* item,
                                   int32_t reason, int32_t code) = 0;
    // 4. A finished request's response record.
    virtual void OnDownloadResponse(const Vek::CStringT<wchar_t>& id, std::shared_ptr<DownloadResponseEntity>& record) = 0;
    // 5. A request failed before it had an item (its configuration was refused).
    virtual void OnDownloadFailed(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, int32_t reason,
                                  int32_t code) = 0;

   protected:
    ~Delegate() = default;
  };

  // The resume database file, in special folder 5.
  static constexpr char kDatabaseFileName[] = "in_progress_infos.db";
  static constexpr int kDatabaseSpecialFolder = 5;
  // Engine codes of failures reported through the delegate.
  static constexpr int32_t kCodeSetupFailed = 5008;

  InProgressFileTransferManager();
  ~InProgressFileTransferManager() override;
  InProgressFileTransferManager(const InProgressFileTransferManager&) = delete;
  InProgressFileTransferManager& operator=(const InProgressFileTransferManager&) = delete;

  // Opens the resume database and restores its downloads, once (only with `requested`); a call while
  // the first open is under way does nothing.
  void InitializeOnce(bool requested);
  void SetDelegate(Delegate* delegate);
  void AddObserver(SimpleDownloadManager::Observer* observer);
  void RemoveObserver(SimpleDownloadManager::Observer* observer);

  // SimpleDownloadManager.
  void DownloadUrl(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                   std::shared_ptr<ns_event_log::EventLogWithSource> source) override;
  bool CanDownload(DownloadUrlParameters* params) override;
  DownloadItemImpl* FindItemByGuid(const Vek::CStringT<wchar_t>& guid) override;

  bool HasUrlDownloadHandler(const Vek::CStringT<wchar_t>& guid) const;
  bool IsPendingUrlChanged(const DownloadUrlParameters& params, const Vek::CStringT<wchar_t>& guid) const;
  bool IsUrlChanged(const DownloadUrlParameters& params, const Vek::CStringT<wchar_t>& guid);
  void RemoveUrlDownloadHandlerByGuid(const Vek::CStringT<wchar_t>& guid);
  // Drops every URL request (cancelled at the hub, freed when handed back) and destroys the
  // downloaders and the items; no delegate notification follows. A download with the resume
  // option keeps its partial file and has its entry written to the store before this returns;
  // the partial file of any other download is removed.
  void Shutdown();

  // UrlDownloadHandler::Delegate.
  void OnUrlDownloadStarted(std::shared_ptr<DownloadCreateInfo> create_info, std::shared_ptr<InputStream> input_stream,
                            uint32_t downloader_id, std::shared_ptr<ns_event_log::EventLogWithSource> event_log) override;
  void OnUrlDownloadError(const Vek::CStringT<wchar_t>& guid, uint32_t code) override;
  void OnUrlDownloadStopped(uint32_t downloader_id) override;
  void OnHandlerCreated(std::unique_ptr<UrlDownloadHandler> handler) override;
  void OnUrlDownloadResponseEntity(const Vek::CStringT<wchar_t>& guid,
                                   std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                   std::shared_ptr<DownloadResponseEntity>& entity) override;
  void OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<DownloadUrlParameters>& params) override;

  // DownloadItemImplDelegate.
  void DetermineDownloadTarget(DownloadItemImpl* item, TargetCallback callback) override;
  void ResumeAfterInterrupt(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                            std::shared_ptr<ns_event_log::EventLogWithSource> source) override;
  void DownloadRemoved(DownloadItemImpl* item) override;

  // For the owner and tests.
  bool initialized() const { return initialized_; }
  size_t ItemCount() const { return items_.size(); }
  size_t HandlerCount() const { return handlers_.size(); }
  DownloadDBCache* download_cache() { return download_cache_.get(); }
  // The resume database file (special folder 5, "/", the file name).
  static Vek::FilePath DatabasePath();

  // ---- Uploads (in_progress_file_transfer_manager_uploads.cc) ----------------------------------
  // Creates, resumes or declines the item of an accepted upload request and answers the item that
  // now serves it: a new item, an interrupted one run again (resume-interrupted flag), or the
  // running item already found under the request's id or `linkedId` (the item id the request was
  // linked to). Null when no item serves it (no source, an item found by path covers it, the
  // factory refused it).
  UploadItemImpl* UploadUrl(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                            std::shared_ptr<ns_event_log::EventLogWithSource> source,
                            const Vek::CStringT<wchar_t>& linkedId = {});
  // The newest item with that id or file path, or null.
  UploadItemImpl* FindUploadById(const Vek::CStringT<wchar_t>& id) const;
  UploadItemImpl* FindUploadByPath(const Vek::FilePath& path) const;
  // Starts the upload resume cache once the transfer database is open; without one, uploads are
  // ready at once (no cache will be made).
  void InitializeUploadDb(const Vek::FilePath& path);
  // Starts the upload resume cache on `store` (the database's, or a test's).
  void StartUploadCache(std::unique_ptr<UploadDB> store);
  // True once the upload cache's first load answered, or when none will be made: a request taken
  // earlier would start afresh and overwrite what the cache is about to load. Any thread.
  bool UploadsReady() const { return uploads_ready_.load(); }
  UploadDBCache* upload_cache() { return upload_cache_.get(); }
  // Schedules the removal of a finished item: a later task destroys it, unless it runs again by then.
  void UploadRemoved(UploadItemImpl* item);
  void RemoveUploadFromMemory(UploadItemImpl* item);
  // The state callback of every item: a complete or interrupted item is removed later.
  void OnUploadStateChanged(UploadItemImpl* item, UploadState state);
  size_t UploadCount() const { return uploads_.size(); }

 private:
  // Destroys every upload item; no observer hears of it.
  void ShutdownUploads();
  void SetUploadsReady();
  // The upload store in the open transfer database; null when no database is open.
  std::unique_ptr<UploadDB> MakeUploadStore();
  // The best entry of the cache that may continue this upload; the others of the path are erased.
  std::unique_ptr<UploadDBEntry> TakeResumeEntry(const Vek::FilePath& path, int64_t size, int64_t updateTime,
                                                 const std::string& key, const SourceIdentity& identity);
  // Takes a paused or cancelled item out of the list (a new one replaces it); a task destroys it.
  void RetireUpload(UploadItemImpl* item);

  using WeakSelf = WeakHolder<InProgressFileTransferManager>;

  void InitializeDb(const Vek::FilePath& path);
  void OnDatabaseOpened();
  void OnResumeEntriesLoaded(std::unique_ptr<std::vector<DownloadDBEntry>> list);
  void LaunchUrlRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, bool new_item,
                        std::shared_ptr<ns_event_log::EventLogWithSource> source);
  void CreateAndStartItem(const std::shared_ptr<DownloadCreateInfo>& create_info,
                          std::shared_ptr<InputStream> input_stream, std::function<void(bool)> cancel_request,
                          std::shared_ptr<ns_event_log::EventLogWithSource> source);
  void AttachFileAndStart(std::shared_ptr<InputStream> input_stream, std::function<void(bool)> cancel_request,
                          const DownloadCreateInfo& create_info, DownloadItemImpl* item);
  // Posts a task of this manager to the main runner; it runs only while the manager lives.
  void PostMainTask(const char* name, int line, std::function<void(InProgressFileTransferManager*)> body);

  bool initialized_ = false;
  bool initializing_ = false;
  std::vector<std::unique_ptr<UrlDownloadHandler>> handlers_;
  std::map<uint32_t, int64_t> handler_serials_;
  int64_t next_serial_ = 1;
  Delegate* delegate_ = nullptr;
  std::unique_ptr<DownloadFileFactory> file_factory_;
  std::unique_ptr<XferDB> xfer_db_;
  std::unique_ptr<DownloadDBCache> download_cache_;
  std::vector<std::unique_ptr<DownloadItemImpl>> items_;
  std::vector<std::unique_ptr<UploadItemImpl>> uploads_;
  std::unique_ptr<UploadDBCache> upload_cache_;
  std::atomic<bool> uploads_ready_{false};
  std::shared_ptr<WeakSelf> weak_holder_;
  std::string task_key_;  // "InProgressFileTransferManager@main=<address>"
};

}  // namespace wXfer
