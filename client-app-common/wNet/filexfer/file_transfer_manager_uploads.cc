// The upload operations of the file-transfer manager: requests, cancels, pauses and resumes (queued
// when they come early or from another thread), and the host's callbacks fed from the items.
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/file_transfer_manager_impl.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// The message of a failure without an entity of its own.
constexpr wchar_t kInterruptedMessage[] = L"upload interrupted";

}  // namespace

// ---- Requests -----------------------------------------------------------------------------------

int FileTransferManagerImpl::UploadUrl(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                                       const xqv::ref_auto_ptr<UploadCallback>& callback, Vek::CStringT<wchar_t>& id) {
  // A refusal here returns 0, leaves the caller's id untouched and calls no callback.
  if (stopping_.load() || params == nullptr) return 0;
  const Vek::CStringT<wchar_t> own = params->id;
  if (own.IsEmpty()) return 0;
  // Set before anything is queued or started, because handling the request may call the callback
  // before this method returns.
  id = own;
  // Uploads also wait for the upload resume cache's first load: a request taken earlier would
  // start afresh and overwrite the entry that lets it continue.
  if (!UploadsReady() || !OnHomeThread()) {
    // The queue owns the element until a pump pops it or DropUploadState deletes it. The 1
    // returned below means only that the request was queued; a later refusal reaches the host
    // through the callback.
    pending_uploads_.PushBack(new PendingUpload{params, callback, own});
    if (!initialized_.load()) LazyInit();
    // Ready meanwhile: the pump after readiness may have run before this push.
    if (UploadsReady()) PostPump("UploadManager_PumpPendingUploads", &FileTransferManagerImpl::PumpPendingUploads);
    return 1;
  }
  return HandleUploadRequest(params, callback, own);
}

// Checks the request, starts or reuses an item, and links the two ids. The callback is registered
// first because FailUploadRequest finds it by id; without that, a refusal would be silent. Returns
// 1 only when an item exists.
int FileTransferManagerImpl::HandleUploadRequest(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                                                 const xqv::ref_auto_ptr<UploadCallback>& callback,
                                                 const Vek::CStringT<wchar_t>& id) {
  if (callback != nullptr) upload_callbacks_[id] = callback;
  // A key given by the caller is kept; one is made only when it is empty, and before the validity
  // check runs.
  if (params->upload_key.empty()) params->upload_key = params->MakeUploadKey();
  if (!params->IsValid()) {
    const int32_t code = params->ErrorCode();
    WLOG(ambit::kLogWarning, "Up8mgInv1Pr", << "upload refused, id=" << id << ": " << params->ErrorText());
    FailUploadRequest(id, code, code);
    return 0;
  }
  if (params->source_kind == UploadUrlParameters::kSourceFile) {
    const SourceFileInfo file = InspectSourceFile(params->path);
    // An empty file is refused as well as an unreadable one. Inspection code 0 with size 0 becomes
    // kUploadInvalidParameters, while a nonzero inspection code is passed on as it is.
    if (file.code != 0 || file.size == 0) {
      const int32_t code = file.code != 0 ? file.code : kUploadInvalidParameters;
      WLOG(ambit::kLogWarning, "Up8mgSrc1Fl", << "upload refused, id=" << id << ": "
                                              << (file.code != 0 ? file.reason : std::string("the file is empty")));
      FailUploadRequest(id, code, 0, file.reason);
      return 0;
    }
  } else if (params->data.empty()) {
    FailUploadRequest(id, kUploadInvalidParameters, 0);
    return 0;
  }
  // A request id that is already linked passes its item id along; a new one passes an empty
  // string.
  const auto linked = upload_item_of_request_.find(id);
  UploadItemImpl* item =
      in_progress_.UploadUrl(params, nullptr, linked != upload_item_of_request_.end() ? linked->second : Vek::CStringT<wchar_t>());
  if (item == nullptr) {
    FailUploadRequest(id, kUploadInvalidParameters, 0);
    return 0;
  }
  // The link must exist before the host hears of the acceptance, so that a pause or cancel made
  // from inside that callback with the request id already finds the item.
  LinkUploadIds(id, item->GetId());
  if (callback != nullptr) callback->OnUploadAccepted(id);
  return 1;
}

// Reports a refusal at most once: the callback leaves the map before it is called, and the local
// reference keeps it alive. A detail of 0 is replaced by the code, so a refusal with
// kUploadInvalidParameters and detail 0 reports that value in both places.
void FileTransferManagerImpl::FailUploadRequest(const Vek::CStringT<wchar_t>& id, int32_t code, int32_t detail,
                                                const std::string& reason) {
  const auto found = upload_callbacks_.find(id);
  if (found == upload_callbacks_.end()) return;
  const xqv::ref_auto_ptr<UploadCallback> callback = found->second;
  upload_callbacks_.erase(found);
  if (callback == nullptr) return;
  auto entity = std::make_shared<UploadResponseEntity>();
  entity->success = 0;
  entity->error = code;
  entity->detail = detail != 0 ? detail : code;
  entity->id = id;
  if (!reason.empty()) entity->message = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(reason));
  callback->response = entity;
  callback->OnUploadComplete(id, code, entity->detail);
}

// ---- Ids ----------------------------------------------------------------------------------------

void FileTransferManagerImpl::LinkUploadIds(const Vek::CStringT<wchar_t>& requestId,
                                            const Vek::CStringT<wchar_t>& itemId) {
  // Equal ids need no link, because the lookups below return the id itself when they find none.
  if (requestId.IsEmpty() || itemId.IsEmpty() || requestId == itemId) return;
  // The two maps mirror each other and are changed together. The callback is also filed under the
  // item id, since items report by their own id. With request r1 and item i7, both keys lead to
  // the same callback.
  upload_item_of_request_[requestId] = itemId;
  upload_request_of_item_[itemId] = requestId;
  const auto found = upload_callbacks_.find(requestId);
  if (found != upload_callbacks_.end()) upload_callbacks_[itemId] = found->second;
}

// Accepts either kind of id: a linked request id gives its item id, and anything else comes back
// unchanged.
Vek::CStringT<wchar_t> FileTransferManagerImpl::ResolveUploadId(const Vek::CStringT<wchar_t>& id) const {
  const auto found = upload_item_of_request_.find(id);
  return found != upload_item_of_request_.end() ? found->second : id;
}

// The reverse lookup, used so that the host hears the id it asked with rather than the item's.
Vek::CStringT<wchar_t> FileTransferManagerImpl::HostUploadId(const Vek::CStringT<wchar_t>& itemId) const {
  const auto found = upload_request_of_item_.find(itemId);
  return found != upload_request_of_item_.end() ? found->second : itemId;
}

// Undoes a link starting from the request id. The callback under the request id itself is left to
// the caller, and CancelUploadNow erases it.
void FileTransferManagerImpl::RemoveRequestAliases(const Vek::CStringT<wchar_t>& requestId) {
  const auto found = upload_item_of_request_.find(requestId);
  if (found == upload_item_of_request_.end()) return;
  // Copied because erasing the entry destroys the string the iterator refers to.
  const Vek::CStringT<wchar_t> itemId = found->second;
  upload_item_of_request_.erase(found);
  upload_request_of_item_.erase(itemId);
  upload_callbacks_.erase(itemId);
}

// The counterpart for a finished item. TakeUploadCallback has already removed the callback under
// the item id, so only the one under the request id remains to be erased.
void FileTransferManagerImpl::RemoveItemAliases(const Vek::CStringT<wchar_t>& itemId) {
  const auto found = upload_request_of_item_.find(itemId);
  if (found == upload_request_of_item_.end()) return;
  const Vek::CStringT<wchar_t> requestId = found->second;
  upload_request_of_item_.erase(found);
  upload_item_of_request_.erase(requestId);
  upload_callbacks_.erase(requestId);
}

// ---- Cancel, pause, resume, lookup ----------------------------------------------------------------

int FileTransferManagerImpl::CancelUpload(const Vek::CStringT<wchar_t>& id) {
  // Before initialization a cancel is refused, not queued. From another thread it is queued and
  // answered with 1, which does not promise that the upload exists.
  if (stopping_.load() || !initialized_.load()) return 0;
  if (OnHomeThread()) return CancelUploadNow(id);
  pending_cancel_uploads_.PushBack(new Vek::CStringT<wchar_t>(id));
  PostPump("UploadManager_PumpPendingCancelUploads", &FileTransferManagerImpl::PumpPendingCancelUploads);
  return 1;
}

int FileTransferManagerImpl::CancelUploadNow(const Vek::CStringT<wchar_t>& id) {
  if (pending_requests_ != nullptr) pending_requests_->Remove(id);
  // Resolved before the aliases go, since afterwards the request id would no longer lead to the
  // item.
  const Vek::CStringT<wchar_t> resolved = ResolveUploadId(id);
  UploadItemImpl* item = in_progress_.FindUploadById(resolved);
  // The callbacks go before the item fails: the host hears nothing of a cancelled upload.
  upload_callbacks_.erase(resolved);
  upload_callbacks_.erase(id);
  RemoveRequestAliases(id);
  // The callbacks and aliases are gone even when no item was found; the 0 says only that there was
  // nothing to cancel.
  if (item == nullptr) return 0;
  item->Cancel(true);
  return 1;
}

int FileTransferManagerImpl::PauseUpload(const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load() || !initialized_.load()) return 0;
  if (OnHomeThread()) return PauseUploadNow(id);
  pending_pause_uploads_.PushBack(new Vek::CStringT<wchar_t>(id));
  PostPump("UploadManager_PumpPendingPauseUploads", &FileTransferManagerImpl::PumpPendingPauseUploads);
  return 1;
}

// Unlike a cancel, a pause leaves callbacks and aliases in place, so progress can reach the host
// again after ResumeUploadNow.
int FileTransferManagerImpl::PauseUploadNow(const Vek::CStringT<wchar_t>& id) {
  UploadItemImpl* item = in_progress_.FindUploadById(ResolveUploadId(id));
  if (item == nullptr) return 0;
  item->Pause();
  return 1;
}

int FileTransferManagerImpl::ResumeUpload(const Vek::CStringT<wchar_t>& id) {
  if (stopping_.load() || !initialized_.load()) return 0;
  if (OnHomeThread()) return ResumeUploadNow(id);
  pending_resume_uploads_.PushBack(new Vek::CStringT<wchar_t>(id));
  PostPump("UploadManager_PumpPendingResumeUploads", &FileTransferManagerImpl::PumpPendingResumeUploads);
  return 1;
}

int FileTransferManagerImpl::ResumeUploadNow(const Vek::CStringT<wchar_t>& id) {
  UploadItemImpl* item = in_progress_.FindUploadById(ResolveUploadId(id));
  if (item == nullptr) return 0;
  item->Resume();
  return 1;
}

// Gives out the item only on the home thread and once the manager is ready. On other threads the
// caller gets null even if the upload exists.
UploadItem* FileTransferManagerImpl::GetUploadItem(const Vek::CStringT<wchar_t>& id) {
  if (!IsReady() || !OnHomeThread()) return nullptr;
  return in_progress_.FindUploadById(ResolveUploadId(id));
}

// ---- Pumps --------------------------------------------------------------------------------------

void FileTransferManagerImpl::PumpPendingUploads() {
  // Readiness is checked before the loop because UploadUrl would put an element back in the queue
  // while uploads are not ready, and the loop would never see it empty. For the same reason this
  // must run on the home thread.
  if (stopping_.load() || !UploadsReady()) return;
  while (pending_uploads_.Size() != 0) {
    std::unique_ptr<PendingUpload> element(pending_uploads_.PopFront());
    if (element != nullptr && element->params != nullptr) {
      // The id and the return value are discarded: the host received its id when the request was
      // queued, and hears a refusal through the callback.
      Vek::CStringT<wchar_t> id;
      (void)UploadUrl(element->params, element->callback, id);
    }
    // A callback run by UploadUrl may stop the manager. What is still queued then stays there for
    // DropUploadState to free.
    if (stopping_.load()) return;
  }
}

// The ids go through the public method again, which acts directly once it is on the home thread.
// The pause and resume pumps work the same way.
void FileTransferManagerImpl::PumpPendingCancelUploads() {
  PumpIds(pending_cancel_uploads_, &FileTransferManagerImpl::CancelUpload);
}

void FileTransferManagerImpl::PumpPendingPauseUploads() {
  PumpIds(pending_pause_uploads_, &FileTransferManagerImpl::PauseUpload);
}

void FileTransferManagerImpl::PumpPendingResumeUploads() {
  PumpIds(pending_resume_uploads_, &FileTransferManagerImpl::ResumeUpload);
}

// Uploads go first, so that a cancel, pause or resume queued for one of them can find its item.
void FileTransferManagerImpl::PumpUploads() {
  PumpPendingUploads();
  PumpPendingCancelUploads();
  PumpPendingPauseUploads();
  PumpPendingResumeUploads();
}

// Frees the queued elements, which are owned raw pointers, and forgets callbacks and links. No
// callback is told about a request dropped here.
void FileTransferManagerImpl::DropUploadState() {
  while (PendingUpload* element = pending_uploads_.PopFront()) delete element;
  while (Vek::CStringT<wchar_t>* id = pending_cancel_uploads_.PopFront()) delete id;
  while (Vek::CStringT<wchar_t>* id = pending_pause_uploads_.PopFront()) delete id;
  while (Vek::CStringT<wchar_t>* id = pending_resume_uploads_.PopFront()) delete id;
  upload_callbacks_.clear();
  upload_item_of_request_.clear();
  upload_request_of_item_.clear();
}

// ---- What items report --------------------------------------------------------------------------

void FileTransferManagerImpl::OnUploadsReady() {
  PostPump("UploadManager_PumpPendingUploads", &FileTransferManagerImpl::PumpPendingUploads);
}

void FileTransferManagerImpl::OnUploadItemCreated(UploadItem* item) {
  if (item != nullptr) item->AddObserver(static_cast<UploadItem::Observer*>(this));
}

// Passes on progress only; completion and failure have methods of their own. An update in another
// state is ignored.
void FileTransferManagerImpl::OnUploadUpdated(UploadItem* item) {
  if (item == nullptr || stopping_.load() || item->GetState() != UploadState::IN_PROGRESS) return;
  const auto found = upload_callbacks_.find(item->GetId());
  if (found == upload_callbacks_.end() || found->second == nullptr) return;
  // This reference keeps the callback alive if the host cancels the upload from inside the call
  // and so erases the map entry.
  const xqv::ref_auto_ptr<UploadCallback> callback = found->second;
  // The file's size is preferred, and the item's total size is used only when the file's size is
  // not positive.
  const int64_t total = item->GetFileBytes() > 0 ? item->GetFileBytes() : item->GetTotalSize();
  callback->OnUploadProgress(HostUploadId(item->GetId()), item->GetBytesSent(), total);
}

// Removes the callback as it hands it over, so a second final report for the same item finds none
// and the host hears one result.
xqv::ref_auto_ptr<UploadCallback> FileTransferManagerImpl::TakeUploadCallback(const Vek::CStringT<wchar_t>& itemId) {
  xqv::ref_auto_ptr<UploadCallback> callback;
  const auto found = upload_callbacks_.find(itemId);
  if (found != upload_callbacks_.end()) {
    callback = found->second;
    upload_callbacks_.erase(found);
  }
  return callback;
}

void FileTransferManagerImpl::OnUploadCompleted(UploadItem* item) {
  if (item == nullptr || stopping_.load()) return;
  const Vek::CStringT<wchar_t> itemId = item->GetId();
  // Looked up before RemoveItemAliases, after which only the item's own id could be reported.
  const Vek::CStringT<wchar_t> hostId = HostUploadId(itemId);
  const xqv::ref_auto_ptr<UploadCallback> callback = TakeUploadCallback(itemId);
  if (callback != nullptr) {
    const auto* impl = dynamic_cast<UploadItemImpl*>(item);
    // The item's response is copied, so the values set below do not alter the item's own record.
    // Without a response the entity starts from its defaults.
    auto entity = impl != nullptr && impl->response() != nullptr ? std::make_shared<UploadResponseEntity>(*impl->response())
                                                                 : std::make_shared<UploadResponseEntity>();
    entity->success = 1;
    entity->error = 0;
    entity->detail = 0;
    // A completed upload with no usable status is shown to the host as 200; a positive status is
    // kept.
    if (entity->http_status <= 0) entity->http_status = 200;
    entity->id = hostId;
    entity->bytes_uploaded = item->GetBytesSent();
    entity->total_bytes = item->GetTotalSize();
    callback->response = entity;
    callback->OnUploadComplete(hostId, entity->error, entity->detail);
  }
  // Runs even when there was no callback, so a finished item leaves no links behind.
  RemoveItemAliases(itemId);
}

// Reports a failure with a copy of the item's response where there is one, or a generic message
// where there is none. The error and byte counts come from the item in both cases.
void FileTransferManagerImpl::OnUploadFailed(UploadItem* item) {
  if (item == nullptr || stopping_.load()) return;
  const Vek::CStringT<wchar_t> itemId = item->GetId();
  const Vek::CStringT<wchar_t> hostId = HostUploadId(itemId);
  const xqv::ref_auto_ptr<UploadCallback> callback = TakeUploadCallback(itemId);
  if (callback != nullptr) {
    const int32_t error = item->GetLastError();
    const auto* impl = dynamic_cast<UploadItemImpl*>(item);
    std::shared_ptr<UploadResponseEntity> entity;
    if (impl != nullptr && impl->response() != nullptr) {
      entity = std::make_shared<UploadResponseEntity>(*impl->response());
      if (entity->detail == 0) {
        // Takes the first nonzero value in this order: server code, HTTP status, transport code,
        // the item's error. With server code 0, status 503 and transport code 28, the detail
        // becomes 503. A detail already set is kept.
        entity->detail = entity->server_code != 0   ? entity->server_code
                         : entity->http_status != 0 ? entity->http_status
                         : entity->transport_code != 0 ? entity->transport_code
                                                       : error;
      }
    } else {
      entity = std::make_shared<UploadResponseEntity>();
      entity->detail = error;
      entity->message = Vek::CStringT<wchar_t>(kInterruptedMessage);
    }
    entity->success = 0;
    entity->error = error;
    entity->id = hostId;
    entity->bytes_uploaded = item->GetBytesSent();
    entity->total_bytes = item->GetTotalSize();
    callback->response = entity;
    callback->OnUploadComplete(hostId, error, entity->detail);
  }
  RemoveItemAliases(itemId);
}

}  // namespace wXfer
