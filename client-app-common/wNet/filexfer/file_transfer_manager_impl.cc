/*
 * Turns host requests on downloads into operations on the embedded in-progress manager, keyed by
 * an id that depends on the save path. Public calls run at once on the home thread when the
 * manager is initialized; four of them otherwise queue their arguments for a pump task there.
 * HandleDownloadRequest then starts, joins, resumes or replaces a download according to the state
 * of the item with that id. A replacement is parked in resends_ and restarted by a posted task
 * once the old item is destroyed. callbacks_ holds the listeners per id, and stopping_ makes the
 * entry points and pumps do nothing.
 */
#include "wNet/filexfer/file_transfer_manager_impl.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "veklib/guid.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wnetutils/vorl_crypto_util.h"
#include "wnetutils/vorl_url_utils.h"

namespace wXfer {

namespace {

using WeakSelf = WeakHolder<FileTransferManagerImpl>;

// Without the URL utility the log gets an empty string, not the raw URL.
std::string MaskedUrl(const std::string& url) {
  Vek::IVorlUrlUtils* urls = GetVorlUrlUtils();
  return urls != nullptr ? urls->MaskUrlForLog(url) : std::string();
}

Vek::CStringT<wchar_t> Wide(const std::string& utf8) {
  return Vek::A2BT<Vek::kCodePageUtf8, char, wchar_t>(Vek::CStringT<char>(utf8));
}

}  // namespace

// The constructing thread becomes the home thread that OnHomeThread compares against, so the
// manager must be built on the thread that main-runner tasks use. Registering as delegate and
// observer comes in the body, when every member those calls may touch exists.
FileTransferManagerImpl::FileTransferManagerImpl()
    : creator_thread_(std::this_thread::get_id()),
      advanced_(std::make_unique<AdvancedDownload>()),
      task_key_(wNet::MakeTaskNameWithPointer(this, "FileTransferManagerImpl@main=")),
      weak_holder_(WeakSelf::Make(this)) {
  in_progress_.SetDelegate(static_cast<InProgressFileTransferManager::Delegate*>(this));
  in_progress_.AddObserver(static_cast<SimpleDownloadManager::Observer*>(this));
}

FileTransferManagerImpl::~FileTransferManagerImpl() {
  stopping_.store(true);
  // Tasks reach the manager only through the holder, so clearing it and cancelling by key first
  // means that no pump or resend starts work during the teardown below.
  weak_holder_->object = nullptr;
  CancelXferTasks(task_key_);
  in_progress_.SetDelegate(nullptr);
  in_progress_.RemoveObserver(static_cast<SimpleDownloadManager::Observer*>(this));
  // Items tell their observers when they go: they go while this manager is still whole.
  in_progress_.Shutdown();
  // Freed only after Shutdown, because methods such as ClearAdvancedIf dereference advanced_
  // unchecked and item notifications may still arrive until then.
  advanced_.reset();
  resends_.clear();
  callbacks_.clear();
  while (Vek::CStringT<wchar_t>* id = pending_cancels_.PopFront()) delete id;
  while (Vek::CStringT<wchar_t>* id = pending_ignores_.PopFront()) delete id;
  while (PendingPause* pause = pending_pauses_.PopFront()) delete pause;
  while (xqv::ref_auto_ptr<DownloadUrlParameters>* params = pending_downloads_.PopFront()) delete params;
}

// ---- Ids and tokens -----------------------------------------------------------------------------

Vek::CStringT<wchar_t> FileTransferManagerImpl::MakeRequestId(const DownloadUrlParameters& params) {
  const std::shared_ptr<DownloadSaveInfo>& save = params.save_info();
  const std::string& path = save->file_path.value();
  Vek::CStringT<wchar_t> derived;
  // Each stream request gets an id of its own, so two of them never meet at one item and cannot
  // join or replace each other.
  if (save->stream_hook) {
    derived = Vek::VekGUID().GetStr(Vek::VekGUID::kFormatBraces);
  } else if (!path.empty()) {
    // The digest covers the exact path bytes: requests for one file get the same id even with
    // different URLs, while "/a/b" and "/A/b" get different ones. SHA-256 gives 32 bytes, hence 64
    // hex characters. If a step fails, derived stays empty and the parameters' own guid is used.
    if (Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil()) {
      std::string digest;
      std::string text;
      if (crypto->Sha256(path.data(), path.size(), digest) && crypto->HexEncode(digest, text)) derived = Wide(text);
    }
  }
  return derived.IsEmpty() ? params.guid() : derived;
}

// An empty answer means that no token could be made (empty URL, no crypto utility or a failed
// digest). Callers must treat it as unknown and not as equal to another empty token.
std::string FileTransferManagerImpl::UrlToken(const std::string& url) {
  if (url.empty()) return {};
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  std::string token;
  if (crypto == nullptr || !crypto->UrlDigest(url, token)) return {};
  return token;
}

std::shared_ptr<ns_event_log::EventLogWithSource> FileTransferManagerImpl::MakeEventLogSource() const {
  return std::make_shared<ns_event_log::EventLogWithSource>(kDownloadEventSourceType);
}

// ---- Queues and pumps ---------------------------------------------------------------------------

void FileTransferManagerImpl::QueueDownload(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                            const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                            const Vek::CStringT<wchar_t>& id) {
  // The queue carries only the parameters, so callback and id travel inside them until the pump
  // takes them out again.
  params->callback = callback;
  params->id = id;
  pending_downloads_.PushBack(new xqv::ref_auto_ptr<DownloadUrlParameters>(params));
  WLOG(ambit::kLogInfo, "2Q6csyIPuz2",
       << "queuing download, req_id=" << id << " url=" << MaskedUrl(params->url) << " inited=" << initialized_.load());
}

// Lets cancel, ignore and pause calls made before initialization be accepted only for a download
// that still waits in the queue. The search stops at the first match.
bool FileTransferManagerImpl::QueuedDownloadHas(const Vek::CStringT<wchar_t>& id) {
  bool found = false;
  (void)pending_downloads_.ForEachWhile([&](xqv::ref_auto_ptr<DownloadUrlParameters>* params) {
    if (params != nullptr && *params != nullptr && (*params)->guid() == id) found = true;
    return !found;
  });
  return found;
}

void FileTransferManagerImpl::PostPump(const char* name, void (FileTransferManagerImpl::*pump)()) {
  // The task captures the weak holder instead of this, so a task that outlives the manager finds
  // null and does nothing.
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, name), task_key_,
                     [weak, pump] {
                       if (FileTransferManagerImpl* self = WeakSelf::Get(weak)) (self->*pump)();
                     });
}

void FileTransferManagerImpl::LazyInit() {
  // The exchange lets only the first of several concurrent callers post the task.
  // OnDownloadsInitialized lowers the flag again.
  if (lazy_init_requested_.exchange(true)) return;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadManager_LazyInit"), task_key_, [weak] {
    if (FileTransferManagerImpl* self = WeakSelf::Get(weak)) self->in_progress_.InitializeOnce(true);
  });
}

void FileTransferManagerImpl::PumpPendingDownloads() {
  if (stopping_.load()) return;
  while (pending_downloads_.Size() != 0) {
    std::unique_ptr<xqv::ref_auto_ptr<DownloadUrlParameters>> element(pending_downloads_.PopFront());
    if (element == nullptr || *element == nullptr) continue;
    // Both references are copied out of the element, so the callback handed on is not an alias of
    // params->callback, which StartNew and the resend path assign to.
    xqv::ref_auto_ptr<DownloadUrlParameters> params = *element;
    const xqv::ref_auto_ptr<RepeatingCallBack> callback = params->callback;
    (void)HandleDownloadRequest(params, callback, params->guid());
    // Handling a request can run other code that stops the manager, so the flag is read again
    // after each element.
    if (stopping_.load()) return;
  }
}

// Shared loop for cancels and ignores. Each id is owned by the unique_ptr once popped, and the
// operation's result is dropped because the caller already got its answer when the id was queued.
void FileTransferManagerImpl::PumpIds(Vek::CVekSaftyDeque<Vek::CStringT<wchar_t>*>& queue,
                                      int (FileTransferManagerImpl::*operation)(const Vek::CStringT<wchar_t>&)) {
  if (stopping_.load()) return;
  while (queue.Size() != 0) {
    std::unique_ptr<Vek::CStringT<wchar_t>> id(queue.PopFront());
    if (id != nullptr) (void)(this->*operation)(*id);
    if (stopping_.load()) return;
  }
}

void FileTransferManagerImpl::PumpPendingCancels() { PumpIds(pending_cancels_, &FileTransferManagerImpl::CancelDownloadNow); }

void FileTransferManagerImpl::PumpPendingIgnores() { PumpIds(pending_ignores_, &FileTransferManagerImpl::IgnoreDownloadNow); }

void FileTransferManagerImpl::PumpPendingPauses() {
  if (stopping_.load()) return;
  while (pending_pauses_.Size() != 0) {
    std::unique_ptr<PendingPause> pause(pending_pauses_.PopFront());
    if (pause != nullptr) (void)PauseDownloadNow(pause->id, pause->suspend);
    if (stopping_.load()) return;
  }
}

// Downloads go first so that the later operations find their target. If a host queues a download
// and cancels it before initialization, the download is started and then cancelled; in the reverse
// order the cancel would find nothing and the download would run on.
void FileTransferManagerImpl::PumpAll() {
  PumpPendingDownloads();
  PumpPendingPauses();
  PumpPendingIgnores();
  PumpPendingCancels();
}

// ---- Download operations ------------------------------------------------------------------------

int FileTransferManagerImpl::DownloadUrl(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                         const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                         Vek::CStringT<wchar_t>& id) {
  // Answers 0 when the request is refused, and 1 when it is handled or merely queued. A queued
  // request may still be turned down later by the pump, for instance an exclusive one whose id is
  // busy, and that later result does not reach this caller.
  if (stopping_.load()) return 0;
  if (params == nullptr || params->url.empty()) return 0;
  id = MakeRequestId(*params);
  if (!initialized_.load()) {
    // The push must precede the second look at initialized_. Either that look sees the flag and
    // posts a pump, or the flag is raised afterwards and OnDownloadsInitialized posts one, so the
    // element is pumped in both cases.
    QueueDownload(params, callback, id);
    LazyInit();
    // Ready meanwhile: the pump after initialisation may have run before this push.
    if (initialized_.load()) PostPump("DownloadManager_PumpPendingDownloads", &FileTransferManagerImpl::PumpPendingDownloads);
    return 1;
  }
  if (OnHomeThread()) return HandleDownloadRequest(params, callback, id);
  QueueDownload(params, callback, id);
  PostPump("DownloadManager_PumpPendingDownloads", &FileTransferManagerImpl::PumpPendingDownloads);
  return 1;
}

void FileTransferManagerImpl::Attach(const Vek::CStringT<wchar_t>& id,
                                     const xqv::ref_auto_ptr<RepeatingCallBack>& callback) {
  // A null callback is never attached: nobody would hear the download, and nothing calls through it.
  if (callback == nullptr) return;
  callbacks_[id].push_back(callback);
}

void FileTransferManagerImpl::RememberAdvanced(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                               const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                               const Vek::CStringT<wchar_t>& id) {
  // There is one slot: a later request with skip_rate_limit set replaces the earlier one. Requests
  // without it leave the slot alone, and so does a request whose parameters are already held.
  // ResumeDownload replays the slot's contents when asked for its id.
  if (params == nullptr || params->skip_rate_limit == 0 || advanced_->params == params) return;
  advanced_->params = params;
  advanced_->callback = callback;
  advanced_->id = id;
}

void FileTransferManagerImpl::ClearAdvancedIf(const Vek::CStringT<wchar_t>& id) {
  if (advanced_->id == id) advanced_->Clear();
}

int FileTransferManagerImpl::StartNew(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                      const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                      const Vek::CStringT<wchar_t>& id) {
  std::shared_ptr<ns_event_log::EventLogWithSource> source = MakeEventLogSource();
  params->callback = callback;
  params->id = id;
  // Attached before the start, so that anything reported while DownloadUrl is still running
  // already finds the listener.
  Attach(id, callback);
  in_progress_.DownloadUrl(params, std::move(source));
  WLOG(ambit::kLogInfo, "2Q6csyIhW76", << "create new, req_id=" << id << " url=" << MaskedUrl(params->url));
  return 1;
}

void FileTransferManagerImpl::RecordPendingResend(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                  const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                                  const Vek::CStringT<wchar_t>& id) {
  // Requests that arrive while the old item is going away share one record. If A comes with URL 1
  // and B then comes with URL 2, params ends as B's and callbacks holds both, so both listeners
  // follow the download of URL 2.
  std::shared_ptr<ResendAsyncDownloadParam>& record = resends_[id];
  if (record == nullptr) record = std::make_shared<ResendAsyncDownloadParam>();
  params->callback = callback;
  params->id = id;
  record->params = params;  // a newer request replaces an older one
  record->callbacks.push_back(callback);
}

void FileTransferManagerImpl::CancelThenResend(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                               const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                               const Vek::CStringT<wchar_t>& id) {
  // Recorded before the cancel, because the cancel may destroy the item at once and
  // OnDownloadDestroyed looks for the record at that moment.
  RecordPendingResend(params, callback, id);
  (void)static_cast<IFileXferClient*>(this)->CancelDownload(id);
}

// Decides by what already exists under the id: first an item in one of its states, then a request
// handler that has no item yet, then nothing. Answers 0 for null parameters or for an exclusive
// request that would have to share an existing download; otherwise 1. Runs on the home thread.
int FileTransferManagerImpl::HandleDownloadRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                   const xqv::ref_auto_ptr<RepeatingCallBack>& callback,
                                                   const Vek::CStringT<wchar_t>& id) {
  if (params == nullptr) return 0;
  if (params->save_info()->stream_hook) return StartNew(params, callback, id);
  if (DownloadItemImpl* item = in_progress_.FindItemByGuid(id)) {
    switch (item->GetState()) {
      case DownloadPublicState::IN_PROGRESS:
        // The id depends on the path alone, so the same file may now be requested from another
        // URL. That replaces the running download; only an unchanged URL may join it.
        if (in_progress_.IsUrlChanged(*params, id)) {
          WLOG(ambit::kLogInfo, "2QwMYnAAQ7t", << "url_changed on in_progress, cancel then resend, req_id=" << id
                                               << " url=" << MaskedUrl(params->url));
          CancelThenResend(params, callback, id);
          return 1;
        }
        if (params->exclusive) return 0;
        Attach(id, callback);
        return 1;
      case DownloadPublicState::COMPLETE:
        if (params->exclusive) return 0;
        Attach(id, callback);
        return 1;
      case DownloadPublicState::INTERRUPTED: {
        // Outside legacy mode an interrupted download is never continued from a new request: the
        // old item is cancelled and the request starts again after it is gone.
        if (!params->save_info()->legacy_mode) {
          WLOG(ambit::kLogInfo, "2HJ9bGuYe2l", << "remove stale INTERRUPTED before re-download, req_id=" << id
                                               << " url=" << MaskedUrl(params->url));
          CancelThenResend(params, callback, id);
          return 1;
        }
        const std::string item_token = item->GetUrlToken();
        const std::string token = UrlToken(params->url);
        // Resuming keeps what the item has already received, so both tokens must be known and
        // equal. With "" on both sides the strings match but nothing is proven, and the download
        // is replaced.
        if (!item_token.empty() && !token.empty() && item_token == token) {
          std::shared_ptr<ns_event_log::EventLogWithSource> source = MakeEventLogSource();
          item->SetEventLogSource(source);
          params->callback = callback;
          // Listener and advanced slot are set before Resume, so that events raised during the
          // call find them in place.
          Attach(id, callback);
          RememberAdvanced(params, callback, id);
          item->Resume(true, params.get());
          WLOG(ambit::kLogInfo, "2Q6csyIhW77", << "resume req_id=" << id << " url=" << MaskedUrl(params->url));
          return 1;
        }
        // Only the item's token decides the logged reason: an empty item token gives hash_missing,
        // while item token "ab" against an empty request token gives hash_mismatch.
        const char* block = item_token.empty() ? "hash_missing" : "hash_mismatch";
        WLOG(ambit::kLogInfo, "2QwNvs4KtZA", << "resume_blocked reason=" << block << " req_id=" << id
                                             << " url=" << MaskedUrl(params->url));
        CancelThenResend(params, callback, id);
        return 1;
      }
      case DownloadPublicState::CANCELLED:
        if (params->exclusive) return 0;
        // The item is already on its way out, so no second cancel is needed; its destruction picks
        // up the record.
        RecordPendingResend(params, callback, id);
        return 1;
      default:
        RememberAdvanced(params, callback, id);
        (void)StartNew(params, callback, id);
        return 1;
    }
  }
  // Here the request is under way but has not produced an item. With no item whose destruction
  // must be awaited, a changed URL can cancel and start anew directly.
  if (in_progress_.HasUrlDownloadHandler(id)) {
    if (in_progress_.IsPendingUrlChanged(*params, id)) {
      (void)static_cast<IFileXferClient*>(this)->CancelDownload(id);
      RememberAdvanced(params, callback, id);
      return StartNew(params, callback, id);
    }
    if (params->exclusive) return 0;
    Attach(id, callback);
    return 1;
  }
  RememberAdvanced(params, callback, id);
  (void)StartNew(params, callback, id);
  return 1;
}

void FileTransferManagerImpl::ResendAfterDestroy(const std::shared_ptr<ResendAsyncDownloadParam>& record,
                                                 const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load() || record == nullptr || record->params == nullptr || record->callbacks.empty()) return;
  const xqv::ref_auto_ptr<DownloadUrlParameters> params = record->params;
  // This runs as a later task, so another request may have claimed the id since the item went.
  // Only a free id gets a direct start; otherwise each callback goes through the ordinary decision
  // with the same parameters.
  if (in_progress_.FindItemByGuid(id) == nullptr && !in_progress_.HasUrlDownloadHandler(id)) {
    const xqv::ref_auto_ptr<RepeatingCallBack> first = record->callbacks.front();
    params->callback = first;
    params->id = id;
    RememberAdvanced(params, first, id);
    (void)StartNew(params, first, id);
    // Index 0 is skipped because StartNew has just attached the front callback.
    for (size_t i = 1; i < record->callbacks.size(); ++i) {
      if (callbacks_.count(id) != 0) Attach(id, record->callbacks[i]);
    }
    return;
  }
  for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : record->callbacks) {
    (void)HandleDownloadRequest(params, callback, id);
  }
}

int FileTransferManagerImpl::CancelDownload(const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load()) return 0;
  if (!initialized_.load()) {
    // Before initialization only a queued download can exist, so an unknown id is refused at once
    // instead of being queued.
    if (!QueuedDownloadHas(id)) return 0;
    pending_cancels_.PushBack(new Vek::CStringT<wchar_t>(id));
    return 1;
  }
  if (OnHomeThread()) return CancelDownloadNow(id);
  // Off the home thread the answer 1 means that the cancel was accepted, not that a download with
  // this id was found.
  pending_cancels_.PushBack(new Vek::CStringT<wchar_t>(id));
  PostPump("DownloadManager_PumpPendingCancelDownloads", &FileTransferManagerImpl::PumpPendingCancels);
  return 1;
}

int FileTransferManagerImpl::CancelDownloadNow(const Vek::CStringT<wchar_t>& id) {
  if (pending_requests_ != nullptr) pending_requests_->Remove(id);
  DownloadItemImpl* item = in_progress_.FindItemByGuid(id);
  const bool has_callbacks = HasCallbacks(id);
  if (item == nullptr && !has_callbacks) return 0;
  if (item != nullptr && has_callbacks && item->GetState() == DownloadPublicState::INTERRUPTED &&
      item->GetResumeOption()) {
    return 1;  // an interrupted resumable download stays for a later resume
  }
  // Dropped before the item is cancelled, so notifications raised by Cancel find no listeners
  // under this id.
  callbacks_.erase(id);
  if (item != nullptr) {
    item->Cancel(true);
    return 1;
  }
  in_progress_.RemoveUrlDownloadHandlerByGuid(id);
  return 1;
}

int FileTransferManagerImpl::IgnoreDownload(const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load()) return 0;
  if (!initialized_.load()) {
    if (!QueuedDownloadHas(id)) return 0;
    pending_ignores_.PushBack(new Vek::CStringT<wchar_t>(id));
    return 1;
  }
  if (OnHomeThread()) return IgnoreDownloadNow(id);
  pending_ignores_.PushBack(new Vek::CStringT<wchar_t>(id));
  PostPump("DownloadManager_PumpPendingIgnoreDownloads", &FileTransferManagerImpl::PumpPendingIgnores);
  return 1;
}

// Detaches the listeners but leaves the item alone, so the transfer itself goes on. Answers 1 only
// if the id had an entry in callbacks_.
int FileTransferManagerImpl::IgnoreDownloadNow(const Vek::CStringT<wchar_t>& id) {
  if (pending_requests_ != nullptr) pending_requests_->Remove(id);
  return callbacks_.erase(id) != 0 ? 1 : 0;
}

int FileTransferManagerImpl::PauseDownload(const Vek::CStringT<wchar_t>& id, bool suspend) {
  if (stopping_.load()) return 0;
  if (!initialized_.load()) {
    if (!QueuedDownloadHas(id)) return 0;
    pending_pauses_.PushBack(new PendingPause{suspend, id});
    return 1;
  }
  if (OnHomeThread()) return PauseDownloadNow(id, suspend);
  pending_pauses_.PushBack(new PendingPause{suspend, id});
  PostPump("DownloadManager_PumpPendingPauseDownloads", &FileTransferManagerImpl::PumpPendingPauses);
  return 1;
}

int FileTransferManagerImpl::PauseDownloadNow(const Vek::CStringT<wchar_t>& id, bool suspend) {
  DownloadItemImpl* item = in_progress_.FindItemByGuid(id);
  // Read before the erase below, since the branch without an item still needs to know whether
  // there were listeners. With suspend false the listeners are dropped; with suspend true they
  // stay attached.
  const bool has_callbacks = HasCallbacks(id);
  if (has_callbacks && !suspend) callbacks_.erase(id);
  if (item == nullptr) {
    if (!has_callbacks) return 0;
    in_progress_.RemoveUrlDownloadHandlerByGuid(id);
    return 1;
  }
  item->Pause(suspend);
  return 1;
}

int FileTransferManagerImpl::ResumeDownload(const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load() || !initialized_.load() || !OnHomeThread()) return 0;
  if (!id.IsEmpty() && advanced_->id == id) {
    // Held by value because handling the request may change or clear the advanced slot while these
    // are in use.
    const xqv::ref_auto_ptr<DownloadUrlParameters> params = advanced_->params;
    const xqv::ref_auto_ptr<RepeatingCallBack> callback = advanced_->callback;
    (void)HandleDownloadRequest(params, callback, id);
    return 1;
  }
  DownloadItemImpl* item = in_progress_.FindItemByGuid(id);
  if (item != nullptr && item->GetState() == DownloadPublicState::IN_PROGRESS) return 1;
  std::shared_ptr<ns_event_log::EventLogWithSource> source = MakeEventLogSource();
  if (item != nullptr && item->GetState() == DownloadPublicState::INTERRUPTED) {
    // The item resumes with its own parameters (a resume without any would do nothing).
    const xqv::ref_auto_ptr<DownloadUrlParameters> held = item->GetDownloadParameters();
    item->SetEventLogSource(std::move(source));
    item->Resume(false, held.get());
    return 1;
  }
  return 0;
}

int FileTransferManagerImpl::StopDownload(const Vek::CStringT<wchar_t>& id, bool timed_out, int32_t code) {
  if (stopping_.load() || !initialized_.load() || !OnHomeThread()) return 0;
  // List, record and parameters are copied or shared before the cancel, which erases the id's
  // listeners and may destroy the item. The item pointer must not be used after that cancel.
  CallbackList copied;
  if (auto found = callbacks_.find(id); found != callbacks_.end()) copied = found->second;
  DownloadItemImpl* item = in_progress_.FindItemByGuid(id);
  std::shared_ptr<DownloadResponseEntity> record = item != nullptr ? item->GetResponseRecord() : nullptr;
  const xqv::ref_auto_ptr<DownloadUrlParameters> params = item != nullptr ? item->GetDownloadParameters() : nullptr;
  if (item == nullptr || params == nullptr) {
    callbacks_.erase(id);
    return 0;
  }
  if (record == nullptr) {
    // A download still running has no response record yet; the stop makes one, so a running
    // download can be stopped and reported like a finished one.
    record = std::make_shared<DownloadResponseEntity>();
    item->SetResponseRecord(record);
  }
  (void)static_cast<IFileXferClient*>(this)->CancelDownload(id);
  if (!copied.empty()) {
    // A timed-out stop ignores code. StopDownload(id, true, 7) fills the record with 1006028000
    // and reports result 5003 with the timeout reason; StopDownload(id, false, 7) uses 7 in both
    // places with reason NONE.
    FillResponseRecordFromParameters(*record, *params, timed_out ? kErrorCodeTimedOut : code);
    for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
      if (callback == nullptr) continue;
      callback->response = record;
      if (timed_out) {
        callback->OnDownloadResult(id, DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT, kCodeTimedOut);
      } else {
        callback->OnDownloadResult(id, DOWNLOAD_INTERRUPT_REASON_NONE, code);
      }
    }
  }
  // A cancel that keeps an interrupted resumable item leaves the list in place, and a callback may
  // have attached a new listener meanwhile. Only the copied entries are taken out: with {A, B}
  // copied and {A, B, C} present now, C stays.
  if (auto found = callbacks_.find(id); found != callbacks_.end()) {
    for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
      auto hit = std::find(found->second.begin(), found->second.end(), callback);
      if (hit != found->second.end()) found->second.erase(hit);
    }
    if (found->second.empty()) callbacks_.erase(found);
  }
  return 1;
}

DownloadItem* FileTransferManagerImpl::GetDownloadItem(const Vek::CStringT<wchar_t>& id) {
  // Items belong to the in-progress manager and live on the home thread, so other threads get null
  // instead of a pointer that could go stale under them.
  if (!IsReady() || !OnHomeThread()) return nullptr;
  return in_progress_.FindItemByGuid(id);
}

int FileTransferManagerImpl::PauseDownloadsOfOwner(const Vek::CStringT<wchar_t>& owner, int32_t scope) {
  if (stopping_.load() || !initialized_.load() || !OnHomeThread() || scope != 0 || owner.IsEmpty()) return 0;
  // Ids are gathered first because PauseDownload with suspend false erases entries of callbacks_,
  // which would invalidate the loop above. The set also makes an id with several callbacks of this
  // owner count once.
  std::set<Vek::CStringT<wchar_t>> ids;
  for (const auto& [id, list] : callbacks_) {
    for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : list) {
      if (callback != nullptr && callback->owner == owner) ids.insert(id);
    }
  }
  int result = 0;
  // The results are joined by OR, so the answer is 1 as soon as one download was paused.
  for (const Vek::CStringT<wchar_t>& id : ids) result |= PauseDownload(id, false);
  return result;
}

// ---- Life cycle ---------------------------------------------------------------------------------

void FileTransferManagerImpl::NotifyAfterInit() {
  // Lowers the flag that NotifyBeforeTerm raises, so the manager accepts calls again after a stop.
  // The runners are set up only when a task manager exists to hold them.
  stopping_.store(false);
  if (!HasXferTaskManager()) return;
  SetUpXferRunner(vorltask::kXferDownloadTaskRunner);
  SetUpXferRunner(vorltask::kFileXferDbAsyncRunner);
}

void FileTransferManagerImpl::NotifyBeforeTerm() {
  // Raised before Shutdown, so that a callback reacting to a dying download cannot queue or start
  // another one.
  stopping_.store(true);
  in_progress_.Shutdown();
  while (xqv::ref_auto_ptr<DownloadUrlParameters>* params = pending_downloads_.PopFront()) delete params;
  while (Vek::CStringT<wchar_t>* id = pending_cancels_.PopFront()) delete id;
  while (PendingPause* pause = pending_pauses_.PopFront()) delete pause;
  while (Vek::CStringT<wchar_t>* id = pending_ignores_.PopFront()) delete id;
  callbacks_.clear();
  resends_.clear();
  if (HasXferTaskManager()) CancelAllXferTasks();
  advanced_->Clear();
}

void FileTransferManagerImpl::OnDownloadsInitialized() {
  // The flag must be up before the pump is posted: DownloadUrl relies on this order to know that a
  // request pushed just before is not left in the queue.
  initialized_.store(true);
  lazy_init_requested_.store(false);
  PostPump("DownloadManager_Handle_Pending_After_init", &FileTransferManagerImpl::PumpAll);
}

void FileTransferManagerImpl::OnItemCreated(DownloadItem* item) {
  if (item != nullptr) item->AddObserver(static_cast<DownloadItem::Observer*>(this));
}

void FileTransferManagerImpl::OnDownloadDestroyed(DownloadItem* item) {
  if (item == nullptr) return;
  // Copied because the guid is needed in the posted task, when the item no longer exists.
  const Vek::CStringT<wchar_t> guid = item->GetGuid();
  item->RemoveObserver(static_cast<DownloadItem::Observer*>(this));
  auto found = resends_.find(guid);
  if (found == resends_.end()) return;
  // Taken out of the map before posting, so one record is resent once and a later request for the
  // id begins a fresh record. The resend is posted, not run here, because the item is still being
  // destroyed during this call.
  std::shared_ptr<ResendAsyncDownloadParam> record = std::move(found->second);
  resends_.erase(found);
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "resend after cancelled item destroyed"), task_key_, [weak, record, guid] {
                       if (FileTransferManagerImpl* self = WeakSelf::Get(weak)) self->ResendAfterDestroy(record, guid);
                     });
}

size_t FileTransferManagerImpl::CallbackCount(const Vek::CStringT<wchar_t>& id) const {
  auto found = callbacks_.find(id);
  return found == callbacks_.end() ? 0 : found->second.size();
}

// An id whose list is present but empty counts as having no listeners.
bool FileTransferManagerImpl::HasCallbacks(const Vek::CStringT<wchar_t>& id) const {
  auto found = callbacks_.find(id);
  return found != callbacks_.end() && !found->second.empty();
}

}  // namespace wXfer
