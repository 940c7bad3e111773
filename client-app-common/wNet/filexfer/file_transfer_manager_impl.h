// `wXfer::FileTransferManagerImpl`: the one object through which the host drives file transfers
// (its IFileXferClient face, "vorlus.class.IFileXferClient"). The module client constructs it on the
// host's main thread, keeps it for its own life, passes the life-cycle notifications on and gives it
// its interceptor and the pending transfer-request registry.
//
// Downloads: the manager derives a download id from the save path, decides whether a request starts
// a new download, joins a running one, resumes an interrupted one or replaces it, hands new ones to
// the embedded in-progress manager, and tells the host's callbacks what happens to each download
// (start, progress, one result per attachment) with the response record
// (file_transfer_manager_results.cc).
//
// Threads: the home thread is the constructing thread ("main.thread.runner"). DownloadUrl,
// CancelDownload, IgnoreDownload and PauseDownload may come from any thread: off the home thread, or
// before the manager is ready, they are pushed onto locked queues and pumped by tasks on the home
// thread. Everything else is home-thread only; the three flags are atomic. Callbacks are called from
// a copy of the callbacks list, so a callback may call back into the manager.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/safty_deque.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/in_progress_file_transfer_manager.h"

namespace wXfer {

// A download request that waits until the cancelled item with the same id is gone.
struct ResendAsyncDownloadParam {
  xqv::ref_auto_ptr<DownloadUrlParameters> params;
  std::vector<xqv::ref_auto_ptr<RepeatingCallBack>> callbacks;
};

class FileTransferManagerImpl : public DownloadItem::Observer,
                                public InProgressFileTransferManager::Delegate,
                                public IFileXferClient,
                                public SimpleDownloadManager::Observer {
 public:
  // Fixed codes the manager reports.
  static constexpr int32_t kErrorCodeTimedOut = 1006028000;      // stopped as timed out, or stalled (item code 5003)
  static constexpr int32_t kErrorCodeNoItem = 1006007000;        // the request failed before it had an item
  static constexpr int32_t kErrorCodeFinalRename = 10123200;     // the final rename failed (item code 5060)
  static constexpr int32_t kCodeTimedOut = 5003;                 // result code of a timed-out stop; item code of a stall
  static constexpr int32_t kCodeFinalRename = 5060;              // item code of a failed final rename
  static constexpr int32_t kHttpStatusNone = -1;

  FileTransferManagerImpl();
  ~FileTransferManagerImpl() override;
  FileTransferManagerImpl(const FileTransferManagerImpl&) = delete;
  FileTransferManagerImpl& operator=(const FileTransferManagerImpl&) = delete;

  // IFileXferClient.
  int DownloadUrl(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                  const xqv::ref_auto_ptr<RepeatingCallBack>& callback, Vek::CStringT<wchar_t>& id) override;
  int CancelDownload(const Vek::CStringT<wchar_t>& id) override;
  int IgnoreDownload(const Vek::CStringT<wchar_t>& id) override;
  int PauseDownload(const Vek::CStringT<wchar_t>& id, bool suspend) override;
  int ResumeDownload(const Vek::CStringT<wchar_t>& id) override;
  int StopDownload(const Vek::CStringT<wchar_t>& id, bool timed_out, int32_t code) override;
  DownloadItem* GetDownloadItem(const Vek::CStringT<wchar_t>& id) override;
  int PauseDownloadsOfOwner(const Vek::CStringT<wchar_t>& owner, int32_t scope) override;
  void NotifyAfterInit() override;
  void NotifyBeforeTerm() override;
  void Reserved() override {}
  void SetDownloadResponseInterceptor(IDownloadResponseInterceptor* interceptor) override { interceptor_ = interceptor; }
  bool IsReady() override { return initialized_.load() && !stopping_.load(); }
  void SetXferPendingRequestMgr(XferPengingRequestMgr* registry) override { pending_requests_ = registry; }
  Vek::CStringT<wchar_t> GetAdvancedDownloadId() override { return advanced_->id; }

  // DownloadItem::Observer (file_transfer_manager_results.cc).
  void OnDownloadUpdated(DownloadItem* item) override;
  void OnDownloadDestroyed(DownloadItem* item) override;

  // InProgressFileTransferManager::Delegate.
  void OnDownloadsInitialized() override;
  void OnDownloadStarted(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, DownloadItem* item, int32_t reason,
                         int32_t code) override;
  void OnDownloadResponse(const Vek::CStringT<wchar_t>& id, std::shared_ptr<DownloadResponseEntity>& record) override;
  void OnDownloadFailed(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, int32_t reason, int32_t code) override;

  // SimpleDownloadManager::Observer.
  void OnManagerReady() override { OnDownloadsInitialized(); }
  void OnItemCreated(DownloadItem* item) override;

  // The request id of a download: the digest of the UTF-8 save path (hex of its SHA-256); a new
  // GUID for a stream download; the parameters' guid() when neither gives one.
  static Vek::CStringT<wchar_t> MakeRequestId(const DownloadUrlParameters& params);
  // The URL token of a URL (the crypto utility's URL digest), as the item computes its own.
  static std::string UrlToken(const std::string& url);

  // For tests.
  InProgressFileTransferManager& in_progress() { return in_progress_; }
  size_t CallbackCount(const Vek::CStringT<wchar_t>& id) const;
  bool HasPendingResend(const Vek::CStringT<wchar_t>& id) const { return resends_.count(id) != 0; }

 private:
  struct PendingPause {
    bool suspend = false;
    Vek::CStringT<wchar_t> id;
  };
  struct AdvancedDownload {
    xqv::ref_auto_ptr<DownloadUrlParameters> params;
    Vek::CStringT<wchar_t> id;
    xqv::ref_auto_ptr<RepeatingCallBack> callback;
    void Clear() {
      params.reset();
      callback.reset();
      id.Empty();
    }
  };
  using CallbackList = std::vector<xqv::ref_auto_ptr<RepeatingCallBack>>;

  bool OnHomeThread() const { return std::this_thread::get_id() == creator_thread_; }
  void QueueDownload(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                     const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  bool QueuedDownloadHas(const Vek::CStringT<wchar_t>& id);
  void LazyInit();
  void PostPump(const char* name, void (FileTransferManagerImpl::*pump)());
  // Runs `operation` for each id popped from `queue` (elements pushed meanwhile included).
  void PumpIds(Vek::CVekSaftyDeque<Vek::CStringT<wchar_t>*>& queue,
               int (FileTransferManagerImpl::*operation)(const Vek::CStringT<wchar_t>&));
  void PumpPendingDownloads();
  void PumpPendingCancels();
  void PumpPendingIgnores();
  void PumpPendingPauses();
  void PumpAll();

  int HandleDownloadRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                            const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  void Attach(const Vek::CStringT<wchar_t>& id, const xqv::ref_auto_ptr<RepeatingCallBack>& callback);
  int StartNew(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
               const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  void RememberAdvanced(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                        const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  void RecordPendingResend(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                           const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  void CancelThenResend(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                        const xqv::ref_auto_ptr<RepeatingCallBack>& callback, const Vek::CStringT<wchar_t>& id);
  void ResendAfterDestroy(const std::shared_ptr<ResendAsyncDownloadParam>& record, const Vek::CStringT<wchar_t>& id);
  int CancelDownloadNow(const Vek::CStringT<wchar_t>& id);
  int IgnoreDownloadNow(const Vek::CStringT<wchar_t>& id);
  int PauseDownloadNow(const Vek::CStringT<wchar_t>& id, bool suspend);
  void ClearAdvancedIf(const Vek::CStringT<wchar_t>& id);
  std::shared_ptr<ns_event_log::EventLogWithSource> MakeEventLogSource() const;

  // Results (file_transfer_manager_results.cc).
  void FillResponseRecordFromParameters(DownloadResponseEntity& record, const DownloadUrlParameters& params,
                                        int32_t error_code) const;
  void FillItemResponseRecord(DownloadItem* item);
  void StoreResponseIntoCallbacks(const Vek::CStringT<wchar_t>& id, const std::shared_ptr<DownloadResponseEntity>& record);
  void Notify(const Vek::CStringT<wchar_t>& id, int32_t reason, int32_t code);
  bool HasCallbacks(const Vek::CStringT<wchar_t>& id) const;

  Vek::CVekSaftyDeque<Vek::CStringT<wchar_t>*> pending_cancels_;
  Vek::CVekSaftyDeque<Vek::CStringT<wchar_t>*> pending_ignores_;
  Vek::CVekSaftyDeque<PendingPause*> pending_pauses_;
  Vek::CVekSaftyDeque<xqv::ref_auto_ptr<DownloadUrlParameters>*> pending_downloads_;
  InProgressFileTransferManager in_progress_;
  std::map<Vek::CStringT<wchar_t>, CallbackList> callbacks_;
  std::map<Vek::CStringT<wchar_t>, std::shared_ptr<ResendAsyncDownloadParam>> resends_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> lazy_init_requested_{false};
  std::atomic<bool> stopping_{false};
  const std::thread::id creator_thread_;
  IDownloadResponseInterceptor* interceptor_ = nullptr;
  XferPengingRequestMgr* pending_requests_ = nullptr;
  std::unique_ptr<AdvancedDownload> advanced_;
  // Tasks of this manager carry this key; the destructor cancels them.
  std::string task_key_;
  // Held by the pump tasks: they do nothing once the manager is gone.
  std::shared_ptr<WeakHolder<FileTransferManagerImpl>> weak_holder_;
};

}  // namespace wXfer
