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
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

class UploadItem;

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

  // Opens the resume database and restores its downloads, once (only with `requested`).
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
  // downloaders and the items; no delegate notification follows.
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

 private:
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
  std::shared_ptr<WeakSelf> weak_holder_;
  std::string task_key_;  // "InProgressFileTransferManager@main=<address>"
};

}  // namespace wXfer
