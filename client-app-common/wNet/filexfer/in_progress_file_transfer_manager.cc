/*
 * Carries a download from request to running item. A request becomes a handler in handlers_; its
 * response either makes an item in items_ or, for a resume, finds the existing one by guid, then
 * joins it to a file and starts it. Start-up is a chain of answers: database handle, download
 * cache, restored items, then the ready notice. Handlers and items are mostly destroyed from
 * posted tasks, which look their object up again because it may have gone in the meantime.
 */
#include "wNet/filexfer/in_progress_file_transfer_manager.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "veklib/special_folder.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_entry_conversions.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/resource_downloader.h"
#include "wNet/filexfer/upload/upload_db_cache.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wnetutils/vorl_url_utils.h"

namespace wXfer {

namespace {

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::A2BT<Vek::kCodePageUtf8, wchar_t, char>(text).str(); }

}  // namespace

// Only the address of this is used here. It becomes part of the task key, so cancelling by key in
// the destructor leaves the tasks of another manager alone.
InProgressFileTransferManager::InProgressFileTransferManager()
    : file_factory_(std::make_unique<DownloadFileFactory>()),
      weak_holder_(WeakSelf::Make(this)),
      task_key_(wNet::MakeTaskNameWithPointer(this, "InProgressFileTransferManager@main=")) {}

InProgressFileTransferManager::~InProgressFileTransferManager() {
  // Pending tasks and database answers find nothing from here on.
  weak_holder_->object = nullptr;
  weak_holder_.reset();
  // The order from here on matters. Items go before download_cache_, which observes them through a
  // raw pointer, and the cache goes before xfer_db_, whose connection its store was given.
  CancelXferTasks(task_key_);
  ShutdownUploads();
  upload_cache_.reset();
  items_.clear();
  download_cache_.reset();
  xfer_db_.reset();
  file_factory_.reset();
  // Emptied before the handlers: should a dying handler report a stop, OnUrlDownloadStopped finds
  // no serial and posts nothing.
  handler_serials_.clear();
  handlers_.clear();
}

Vek::FilePath InProgressFileTransferManager::DatabasePath() {
  const Vek::FilePath folder(Vek::CFileName::GetSpecialDirectory(kDatabaseSpecialFolder, 1, false));
  return folder.Append(kDatabaseFileName);
}

// The task captures the weak holder and hands the live manager to the body as an argument. A body
// must therefore work through self and not capture this, or the liveness check protects nothing.
void InProgressFileTransferManager::PostMainTask(const char* name, int line,
                                                 std::function<void(InProgressFileTransferManager*)> body) {
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), task_key_,
                     [weak, body = std::move(body)] {
    if (InProgressFileTransferManager* self = WeakSelf::Get(weak)) body(self);
  });
}

void InProgressFileTransferManager::SetDelegate(Delegate* delegate) {
  delegate_ = delegate;
  // Covers a delegate that arrives after the entries were loaded. The task reads delegate_ again
  // because it may have been replaced or cleared between posting and running.
  if (initialized_ && delegate_ != nullptr) {
    PostMainTask("OnDownloadsInitialized", __LINE__, [](InProgressFileTransferManager* self) {
      if (self->delegate_ != nullptr) self->delegate_->OnDownloadsInitialized();
    });
  }
}

void InProgressFileTransferManager::AddObserver(SimpleDownloadManager::Observer* observer) {
  if (observer == nullptr) return;
  // Registering the same observer twice keeps one entry, so a single RemoveObserver is enough.
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
  if (initialized_) NotifyManagerReady();
}

void InProgressFileTransferManager::RemoveObserver(SimpleDownloadManager::Observer* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// ---- Resume database ---------------------------------------------------------------------------

void InProgressFileTransferManager::InitializeOnce(bool requested) {
  // Once only, also while the first open is under way: a second handle would replace the first,
  // whose answer then finds no open database, makes no upload cache and lets queued uploads start
  // afresh over their stored entries.
  if (!requested || initialized_ || initializing_) return;
  SetUpXferRunner(vorltask::kXferDownloadTaskRunner);
  // Set before the open starts, because the answer clears it in OnResumeEntriesLoaded; if that
  // answer came at once, setting the flag afterwards would leave it true.
  initializing_ = true;
  InitializeDb(DatabasePath());
}

void InProgressFileTransferManager::InitializeDb(const Vek::FilePath& path) {
  xfer_db_ = std::make_unique<XferDB>(path);
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  // The key is copied because the callback may run on the database runner, possibly after the
  // manager is gone, where task_key_ must not be read.
  const std::string key = task_key_;
  xfer_db_->Initialize([weak, key](bool) {
    // The handle answers on the database runner: the manager is reached on the main runner only.
    if (vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner) {
      if (InProgressFileTransferManager* self = WeakSelf::Get(weak)) self->OnDatabaseOpened();
      return;
    }
    (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "InitializeDb"), key, [weak] {
      if (InProgressFileTransferManager* self = WeakSelf::Get(weak)) self->OnDatabaseOpened();
    });
  });
}

void InProgressFileTransferManager::OnDatabaseOpened() {
  // Whatever the handle answered, the cache is made (in memory only without a database).
  auto store = std::make_unique<DownloadDBImpl>(xfer_db_ != nullptr ? xfer_db_->connection() : nullptr,
                                                vorltask::kFileXferDbAsyncRunner);
  download_cache_ = std::make_unique<DownloadDBCache>(std::move(store));
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  // The load answers with a flag and a list. Either way OnResumeEntriesLoaded runs, so a failed
  // load still ends in an initialized manager, just without the downloads it might have restored.
  download_cache_->Initialize([weak](bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) {
    InProgressFileTransferManager* self = WeakSelf::Get(weak);
    if (self == nullptr) return;
    // The upload resume cache follows a successful load (without one, uploads are ready at once).
    if (ok) {
      self->InitializeUploadDb(DatabasePath());
    } else {
      self->SetUploadsReady();
    }
    self->OnResumeEntriesLoaded(std::move(list));
  });
}

void InProgressFileTransferManager::OnResumeEntriesLoaded(std::unique_ptr<std::vector<DownloadDBEntry>> list) {
  if (list != nullptr) {
    for (DownloadDBEntry& entry : *list) {
      // An entry for which no restore information can be made is skipped, and the rest are still
      // restored.
      std::unique_ptr<DownloadItemRestoreInfo> restore = PrepareEntryForRestore(entry);
      if (restore == nullptr) continue;
      auto item = std::make_unique<DownloadItemImpl>(static_cast<DownloadItemImplDelegate*>(this), *restore);
      // The cache observes the item before anyone is told of it, so changes made in response to
      // the creation notice can reach the cache too.
      if (download_cache_ != nullptr) item->AddObserver(download_cache_.get());
      // The item is not in items_ yet: FindItemByGuid called from inside this notice does not find
      // it.
      NotifyItemCreated(item.get());
      items_.push_back(std::move(item));
    }
  }
  // Set before the notice, so a download started by an observer in response already counts as
  // initialized and can get a resume entry in AttachFileAndStart.
  initialized_ = true;
  initializing_ = false;
  NotifyManagerReady();
}

// ---- Requests ----------------------------------------------------------------------------------

bool InProgressFileTransferManager::CanDownload(DownloadUrlParameters* params) {
  if (params == nullptr) return false;
  const std::shared_ptr<DownloadSaveInfo>& save = params->save_info();
  // The bytes need somewhere to go: a file path or a stream hook. With neither, DownloadUrl
  // reports FILE_PATH_EMPTY and launches no request.
  return !save->file_path.empty() || static_cast<bool>(save->stream_hook);
}

void InProgressFileTransferManager::DownloadUrl(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                                                std::shared_ptr<ns_event_log::EventLogWithSource> source) {
  if (params == nullptr) return;
  if (source != nullptr) {
    Vek::WValue::Dict entry;
    // Without the URL helper the address is left out of the log entry altogether, since it may
    // only be written masked.
    if (Vek::IVorlUrlUtils* urls = GetVorlUrlUtils(); urls != nullptr && !params->url.empty()) {
      entry.Set("url", urls->MaskUrlForLog(params->url));
    }
    entry.Set("downloadId", Utf8(params->guid()));
    entry.Set("resume_download", false);
    (void)source->AddEntry(kEventDownloadRequested, ns_event_log::EventLogPhase_None, std::move(entry));
  }
  if (!CanDownload(params.get())) {
    // Posted, so the caller is back from DownloadUrl before the delegate hears of the refusal. The
    // captured reference keeps the parameters alive until then.
    PostMainTask("CanDownload break", __LINE__, [params](InProgressFileTransferManager* self) {
      if (self->delegate_ != nullptr) {
        self->delegate_->OnDownloadStarted(params, nullptr, DOWNLOAD_INTERRUPT_REASON_FILE_PATH_EMPTY, kCodeSetupFailed);
      }
    });
    return;
  }
  LaunchUrlRequest(params, true, std::move(source));
}

void InProgressFileTransferManager::LaunchUrlRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                     bool new_item,
                                                     std::shared_ptr<ns_event_log::EventLogWithSource> source) {
  // 1 asks for a new item; 0 comes from ResumeAfterInterrupt, whose item already exists. The
  // matching creator_flag in the response decides the branch in CreateAndStartItem.
  std::unique_ptr<ResourceDownloader> downloader =
      ResourceDownloader::CreateMain(params, static_cast<UrlDownloadHandler::Delegate*>(this), new_item ? 1 : 0,
                                     std::move(source));
  OnHandlerCreated(std::move(downloader));
}

void InProgressFileTransferManager::OnHandlerCreated(std::unique_ptr<UrlDownloadHandler> handler) {
  if (handler == nullptr) return;
  // Serials start at 1 and are not reused, unlike what the map must allow for downloader ids. They
  // let a posted stop recognise exactly the handler it was meant for.
  const int64_t serial = next_serial_++;
  handler_serials_[handler->GetDownloaderId()] = serial;
  handlers_.push_back(std::move(handler));
}

bool InProgressFileTransferManager::HasUrlDownloadHandler(const Vek::CStringT<wchar_t>& guid) const {
  // A handler stays listed after its response has become an item, until it is stopped or removed,
  // so true does not mean that the download has no item yet.
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [&](const std::unique_ptr<UrlDownloadHandler>& h) { return h->GetGuid() == guid; });
}

bool InProgressFileTransferManager::IsPendingUrlChanged(const DownloadUrlParameters& params,
                                                        const Vek::CStringT<wchar_t>& guid) const {
  for (const std::unique_ptr<UrlDownloadHandler>& handler : handlers_) {
    if (handler->GetGuid() != guid) continue;
    xqv::ref_auto_ptr<DownloadUrlParameters> theirs = handler->GetParameters();
    // One differing handler is enough. With handlers for URLs A and B under the same guid, a
    // request for A passes the first and answers true at the second. A handler without parameters
    // counts as unchanged.
    if (theirs != nullptr && theirs->url != params.url) return true;
  }
  return false;
}

bool InProgressFileTransferManager::IsUrlChanged(const DownloadUrlParameters& params,
                                                 const Vek::CStringT<wchar_t>& guid) {
  DownloadItemImpl* item = FindItemByGuid(guid);
  // False also covers an unknown guid, so it does not prove that an item with the same URL exists.
  if (item == nullptr) return false;
  xqv::ref_auto_ptr<DownloadUrlParameters> theirs = item->GetDownloadParameters();
  return theirs != nullptr && theirs->url != params.url;
}

void InProgressFileTransferManager::RemoveUrlDownloadHandlerByGuid(const Vek::CStringT<wchar_t>& guid) {
  auto found = std::find_if(handlers_.begin(), handlers_.end(),
                            [&](const std::unique_ptr<UrlDownloadHandler>& h) { return h->GetGuid() == guid; });
  if (found == handlers_.end()) return;
  // With the serial gone, a stop task already posted for this handler does nothing when it runs.
  handler_serials_.erase((*found)->GetDownloaderId());
  // Moved out first, so the list is already consistent if destroying the handler leads back into
  // this manager.
  std::unique_ptr<UrlDownloadHandler> going = std::move(*found);
  handlers_.erase(found);
  going.reset();  // cancels its request when it has not completed
}

DownloadItemImpl* InProgressFileTransferManager::FindItemByGuid(const Vek::CStringT<wchar_t>& guid) {
  for (const std::unique_ptr<DownloadItemImpl>& item : items_) {
    if (item->GetGuid() == guid) return item.get();
  }
  return nullptr;
}

void InProgressFileTransferManager::Shutdown() {
  // Every request is dropped before the first handler is destroyed. The swap below then makes
  // handlers_ empty for whatever is called during destruction.
  for (const std::unique_ptr<UrlDownloadHandler>& handler : handlers_) handler->DropRequest();
  std::vector<std::unique_ptr<UrlDownloadHandler>> handlers;
  handlers.swap(handlers_);
  handlers.clear();
  // The manager outlives Shutdown and so do its posted tasks; without serials, pending stop tasks
  // find nothing to remove.
  handler_serials_.clear();
  // A download the host may resume later keeps its partial file (an item going away detaches it)
  // and its latest state in the store, written before this returns; nobody continues any other
  // download, so its partial file goes.
  for (const std::unique_ptr<DownloadItemImpl>& item : items_) {
    if (!item->GetResumeOption()) {
      // KeepLatest refreshes an entry the cache already holds. A resumable download without one,
      // such as a download started before initialization, is not added here.
      item->ReleaseDownloadFile(true);
    } else if (download_cache_ != nullptr && download_cache_->FindCachedEntry(item->GetGuid()).has_value()) {
      download_cache_->KeepLatest(MakeResumeEntryFromItem(item.get()));
    }
  }
  // Runs after the loop, so one flush covers all refreshed entries, and before the items they were
  // read from are destroyed.
  if (download_cache_ != nullptr) download_cache_->FlushNow();
  std::vector<std::unique_ptr<DownloadItemImpl>> items;
  items.swap(items_);
  items.clear();
  ShutdownUploads();
}

// ---- What URL requests report ------------------------------------------------------------------

void InProgressFileTransferManager::OnUrlDownloadStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                                                         std::shared_ptr<InputStream> input_stream,
                                                         uint32_t downloader_id,
                                                         std::shared_ptr<ns_event_log::EventLogWithSource> event_log) {
  if (create_info == nullptr) return;
  // Creator flag 0 is exempt because a resumed request is expected to find its item. An empty guid
  // cannot be compared and passes as well.
  if (!create_info->guid.IsEmpty() && create_info->creator_flag != 0 && FindItemByGuid(create_info->guid) != nullptr) {
    // Refused: its body has no reader, so the request is stopped (from a task) rather than left to
    // fill the pipe until it pauses for good.
    OnUrlDownloadStopped(downloader_id);
    if (delegate_ != nullptr) {
      delegate_->OnDownloadStarted(create_info->download_parameters, nullptr,
                                   DOWNLOAD_INTERRUPT_REASON_REQUEST_DUPLICATE, kCodeSetupFailed);
    }
    return;
  }
  if (create_info->creator_flag == 0 && create_info->result == DOWNLOAD_INTERRUPT_REASON_NONE &&
      create_info->total_size > 0) {
    // A resumed answer for another length of the resource is never spliced onto the partial file.
    DownloadItemImpl* item = FindItemByGuid(create_info->guid);
    if (item != nullptr && item->GetTotalSize() > 0 && item->GetTotalSize() != create_info->total_size) {
      // For example, an item expecting 1000 bytes whose answer announces 1200 gets this result,
      // and AttachFileAndStart then opens no file for the stream. When either size is 0 or less,
      // nothing is compared and the result stays.
      create_info->result = DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE;
    }
  }
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  // Holds the downloader id instead of the handler, so the item may keep this callback after the
  // handler is gone; a late call then finds no serial. The flag is only logged: both values stop
  // the request the same way.
  auto cancel_request = [weak, downloader_id](bool user_cancel) {
    WLOG(ambit::kLogInfo, "2Q6csyJGiNE", << "user_cancel=" << user_cancel);
    if (InProgressFileTransferManager* self = WeakSelf::Get(weak)) self->OnUrlDownloadStopped(downloader_id);
  };
  CreateAndStartItem(create_info, std::move(input_stream), std::move(cancel_request), std::move(event_log));
}

void InProgressFileTransferManager::CreateAndStartItem(const std::shared_ptr<DownloadCreateInfo>& create_info,
                                                       std::shared_ptr<InputStream> input_stream,
                                                       std::function<void(bool)> cancel_request,
                                                       std::shared_ptr<ns_event_log::EventLogWithSource> source) {
  DownloadItemImpl* item = nullptr;
  if (create_info->creator_flag != 0) {
    auto made = std::make_unique<DownloadItemImpl>(static_cast<DownloadItemImplDelegate*>(this), 0, *create_info);
    made->SetEventLogSource(source);
    // Read from the item because the guid in create_info may be empty, and before the move leaves
    // made null.
    const Vek::CStringT<wchar_t> guid = made->GetGuid();
    NotifyItemCreated(made.get());
    items_.push_back(std::move(made));
    item = FindItemByGuid(guid);
  } else {
    // Null when the item was removed while the resumed request was under way. AttachFileAndStart
    // then cancels the request, and the delegate hears START_ITEM_FAILURE.
    item = FindItemByGuid(create_info->guid);
  }
  const xqv::ref_auto_ptr<DownloadUrlParameters> params = create_info->download_parameters;
  // Set before the next call, which builds the resume entry from the item and starts it.
  if (item != nullptr && params != nullptr) item->SetEncryptOptions(params->encrypt_options);
  AttachFileAndStart(std::move(input_stream), std::move(cancel_request), *create_info, item);
  if (delegate_ == nullptr) return;
  if (item != nullptr) {
    // The reason is NONE even if create_info->result holds a failure: an item exists, and it
    // received that result through Start.
    delegate_->OnDownloadStarted(params, item, DOWNLOAD_INTERRUPT_REASON_NONE, 0);
  } else {
    delegate_->OnDownloadStarted(params, nullptr, DOWNLOAD_INTERRUPT_REASON_START_ITEM_FAILURE, kCodeSetupFailed);
  }
}

void InProgressFileTransferManager::AttachFileAndStart(std::shared_ptr<InputStream> input_stream,
                                                       std::function<void(bool)> cancel_request,
                                                       const DownloadCreateInfo& create_info, DownloadItemImpl* item) {
  if (item == nullptr) {
    if (cancel_request) cancel_request(false);
    return;
  }
  // A new download is recorded only if it asked for resumption and the cache has finished loading.
  // The entry goes in before the cache begins to observe the item, so the first update has an
  // entry to meet.
  if (create_info.creator_flag != 0 && create_info.resume_option && initialized_ && download_cache_ != nullptr) {
    (void)download_cache_->AddOrReplaceEntry(MakeResumeEntryFromItem(item));
    // Removing before adding keeps the cache registered once.
    item->RemoveObserver(download_cache_.get());
    item->AddObserver(download_cache_.get());
  }
  std::unique_ptr<DownloadFile> destination;
  // With a failed result destination stays null and the input stream is released on return; Start
  // learns the reason from create_info.
  if (create_info.result == DOWNLOAD_INTERRUPT_REASON_NONE) {
    destination = file_factory_->Create(create_info.save_info, Vek::FilePath(), std::move(input_stream),
                                        static_cast<int>(item->GetId()), item->GetGuid(),
                                        item->GetDestinationObserver(), item->GetMainTaskKey());
  }
  item->Start(std::move(destination), std::move(cancel_request), create_info);
}

void InProgressFileTransferManager::OnUrlDownloadError(const Vek::CStringT<wchar_t>& guid, uint32_t code) {
  // A code for a guid without an item is dropped, as when a first request fails before any
  // response.
  if (DownloadItemImpl* item = FindItemByGuid(guid)) item->SetErrorCode(static_cast<int32_t>(code));
}

void InProgressFileTransferManager::OnUrlDownloadResponseEntity(
    const Vek::CStringT<wchar_t>& guid, std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
    std::shared_ptr<DownloadResponseEntity>& entity) {
  if (DownloadItemImpl* item = FindItemByGuid(guid)) {
    item->UpdateDiagnostics(std::move(diagnostics));
    item->SetResponseRecord(entity);  // the item compares the file with the digest it announces
  }
  // Comes after the item has taken the record, and also when no item exists. The delegate receives
  // the caller's own pointer by reference, so replacing it would be seen by the caller.
  if (delegate_ != nullptr) delegate_->OnDownloadResponse(guid, entity);
}

void InProgressFileTransferManager::OnUrlDownloadStopped(uint32_t downloader_id) {
  auto found = handler_serials_.find(downloader_id);
  if (found == handler_serials_.end() || found->second == 0) return;
  // Suppose id 7 has serial 3 when it stops. If that handler is removed and a new one registers id
  // 7 with serial 4 before the task runs, the task sees 4 instead of 3 and leaves the newcomer
  // alone. A second stop of the same handler finds no entry.
  const int64_t serial = found->second;
  PostMainTask("InProgressFileTransferManager::OnUrlDownloadStopped", __LINE__,
               [downloader_id, serial](InProgressFileTransferManager* self) {
                 auto again = self->handler_serials_.find(downloader_id);
                 if (again == self->handler_serials_.end() || again->second != serial) return;
                 auto handler = std::find_if(self->handlers_.begin(), self->handlers_.end(),
                                             [&](const std::unique_ptr<UrlDownloadHandler>& h) {
                                               return h->GetDownloaderId() == downloader_id;
                                             });
                 if (handler == self->handlers_.end()) return;
                 self->handler_serials_.erase(again);
                 // The handler is destroyed when the task body ends, after both collections have
                 // let go of it.
                 std::unique_ptr<UrlDownloadHandler> going = std::move(*handler);
                 self->handlers_.erase(handler);
               });
}

void InProgressFileTransferManager::OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<DownloadUrlParameters>& params) {
  if (params == nullptr) return;
  const Vek::CStringT<wchar_t> guid = params->guid();
  PostMainTask("OnUrlRequestConfigFaiure", __LINE__, [guid, params](InProgressFileTransferManager* self) {
    WLOG(ambit::kLogError, "2Q6csyJGiNF", << "config failure, guid=" << guid);
    // Removed before the delegate is told: if the delegate retries the same guid from its
    // callback, the new handler is not the one removed here.
    self->RemoveUrlDownloadHandlerByGuid(guid);
    if (self->delegate_ != nullptr) {
      self->delegate_->OnDownloadFailed(params, DOWNLOAD_INTERRUPT_REASON_URL_REQUEST_CONFIG_FAILURE, kCodeSetupFailed);
    }
  });
}

// ---- What items ask -----------------------------------------------------------------------------

void InProgressFileTransferManager::DetermineDownloadTarget(DownloadItemImpl* item, TargetCallback callback) {
  if (item == nullptr || !callback) return;
  DownloadTargetInfo info;
  // The requested path wins, with the target path as fallback. An existing current path is kept as
  // the intermediate one, so a partial file stays in use; otherwise "a.zip" gives
  // "a.zip.crdownload". The callback runs before this method returns.
  info.target_path = !item->GetRequestedPath().empty() ? item->GetRequestedPath() : item->GetTargetPath();
  info.intermediate_path = !item->GetCurrentPath().empty() ? item->GetCurrentPath()
                                                           : Vek::FilePath(info.target_path.value() + ".crdownload");
  callback(std::move(info));
}

void InProgressFileTransferManager::ResumeAfterInterrupt(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                                                         std::shared_ptr<ns_event_log::EventLogWithSource> source) {
  if (params == nullptr) return;
  // The false leads the response back to the existing item by guid instead of making a second one.
  LaunchUrlRequest(params, false, std::move(source));
}

void InProgressFileTransferManager::DownloadRemoved(DownloadItemImpl* item) {
  if (item == nullptr) return;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  const std::string key = task_key_;
  // The item is erased only after its file check has answered. The lambda carries copies of the
  // weak holder and the key because it may run away from the main runner.
  item->CheckDownloadFileSafe([weak, key, item] {
    // May run on the file runner: the item is erased on the main runner only.
    (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadRemoved"), key, [weak, item] {
      InProgressFileTransferManager* self = WeakSelf::Get(weak);
      if (self == nullptr) return;
      // The captured pointer is compared and not dereferenced, since Shutdown may have destroyed
      // the item before this task runs.
      auto found = std::find_if(self->items_.begin(), self->items_.end(),
                                [&](const std::unique_ptr<DownloadItemImpl>& i) { return i.get() == item; });
      if (found == self->items_.end()) return;
      std::unique_ptr<DownloadItemImpl> going = std::move(*found);
      self->items_.erase(found);
    });
  });
}

}  // namespace wXfer
