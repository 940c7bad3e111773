// FileTransferManagerImpl: what the host's callbacks hear (item updates, the in-progress manager's
// notifications) and the response records they read.
#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/file_transfer_manager_impl.h"

namespace wXfer {

namespace {

using WeakSelf = WeakHolder<FileTransferManagerImpl>;

// The transport codes written with the fixed error codes.
constexpr int32_t kTransportTimedOut = 28;    // libcurl's operation time-out
constexpr int32_t kTransportWriteError = 23;  // libcurl's write error
constexpr int32_t kHttpStatusOk = 200;

Vek::CStringT<wchar_t> WidePath(const Vek::FilePath& path) { return path.AsWide(); }

}  // namespace

// Builds the record from the request alone, for a download that has no item to ask. The HTTP
// status stays 0 because no response is known here. The caller must pass parameters whose
// save_info() is set, since its path is read directly.
void FileTransferManagerImpl::FillResponseRecordFromParameters(DownloadResponseEntity& record,
                                                               const DownloadUrlParameters& params,
                                                               int32_t error_code) const {
  record.save_path = WidePath(params.save_info()->file_path);
  record.download_kind = params.download_kind.value_or(0);
  record.host_request_flag = params.request_context.has_value() && params.request_context->host_request != 0;
  record.url = Vek::CStringT<char>(params.url);
  record.id = params.guid();
  record.error_code = error_code;
  record.http_status = 0;
}

// All callbacks of the id share one record rather than copies, so a later change to that record is
// seen by each of them. An id without callbacks is ignored.
void FileTransferManagerImpl::StoreResponseIntoCallbacks(const Vek::CStringT<wchar_t>& id,
                                                         const std::shared_ptr<DownloadResponseEntity>& record) {
  auto found = callbacks_.find(id);
  if (found == callbacks_.end()) return;
  for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : found->second) {
    if (callback != nullptr) callback->response = record;
  }
}

// Completes the item's own record if it has one, otherwise builds one from the request parameters
// and the item's error code. Either way the save path is refreshed and the record handed to the
// callbacks, so this must run before Notify drops them.
void FileTransferManagerImpl::FillItemResponseRecord(DownloadItem* item) {
  std::shared_ptr<DownloadResponseEntity> record = item->GetResponseRecord();
  const xqv::ref_auto_ptr<DownloadUrlParameters> params = item->GetDownloadParameters();
  if (record == nullptr) {
    record = std::make_shared<DownloadResponseEntity>();
    if (params != nullptr) {
      record->download_kind = params->download_kind.value_or(0);
      record->host_request_flag = params->request_context.has_value() && params->request_context->host_request != 0;
      record->url = Vek::CStringT<char>(params->url);
      record->id = params->guid();
    }
    // Only these two codes get fixed values. A timeout has no HTTP status and carries transport
    // code 28, while a failed final rename carries status 200 with transport code 23. Any other
    // code leaves these fields at the record's defaults.
    if (item->GetErrorCode() == kCodeTimedOut) {
      record->error_code = kErrorCodeTimedOut;
      record->http_status = kHttpStatusNone;
      record->transport_code = kTransportTimedOut;
    } else if (item->GetErrorCode() == kCodeFinalRename) {
      record->error_code = kErrorCodeFinalRename;
      record->http_status = kHttpStatusOk;
      record->transport_code = kTransportWriteError;
    }
    // Keeping the new record on the item lets OnDownloadUpdated fetch the same object afterwards
    // and pass it to the interceptors.
    item->SetResponseRecord(record);
  } else if (params != nullptr && params->need_file_sha256 != 0) {
    if (record->sha256_info == nullptr) record->SetFileSha256Info(std::make_shared<FileSha256Info>());
    record->sha256_info->file_sha256 = item->GetFileSha256();
  }
  if (params != nullptr) {
    // The item's target path replaces the path asked for in the request, and takes the MIME-based
    // extension when the request wants it.
    record->save_path = WidePath(params->save_info()->use_mime_extension ? item->GetTargetFilePathWithMimeExtension()
                                                                          : item->GetTargetPath());
    if (params->send_validators) {
      record->etag = item->GetETag();
      record->last_modified = item->GetLastModifiedTime();
    }
  }
  // Every callback of the download reads this record inside its result call, also one attached
  // after the response arrived.
  StoreResponseIntoCallbacks(item->GetGuid(), record);
}

// Delivers the final result. The list is copied first because a callback may attach or detach
// others for the same id, which would invalidate an iteration over the live list.
void FileTransferManagerImpl::Notify(const Vek::CStringT<wchar_t>& id, int32_t reason, int32_t code) {
  auto found = callbacks_.find(id);
  if (found == callbacks_.end()) return;
  const CallbackList copied = found->second;
  for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
    if (callback != nullptr) callback->OnDownloadResult(id, reason, code);
  }
  // Callbacks attached meanwhile stay; the ones that heard the result go.
  found = callbacks_.find(id);
  // The lookup is repeated because the callbacks may have changed the map, leaving the earlier
  // iterator unusable.
  if (found == callbacks_.end()) return;
  for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
    // Removes one entry for each one notified. If the list was A, B and A attached C during its
    // call, the live list A, B, C shrinks to C, which then waits for the next result.
    auto hit = std::find(found->second.begin(), found->second.end(), callback);
    if (hit != found->second.end()) found->second.erase(hit);
  }
  if (found->second.empty()) callbacks_.erase(found);
}

// Sorts an item's change into progress, completion, pause, suspend, cancel or failure. The id,
// reason and code are copied up front, so the removal tasks below need not touch the item.
void FileTransferManagerImpl::OnDownloadUpdated(DownloadItem* item) {
  if (item == nullptr) return;
  const DownloadPublicState state = item->GetState();
  const DownloadInterruptReason reason = item->GetInterruptReason();
  const int32_t code = item->GetErrorCode();
  const Vek::CStringT<wchar_t> guid = item->GetGuid();
  if (state != DownloadPublicState::IN_PROGRESS) {
    if (std::shared_ptr<ns_event_log::EventLogWithSource> source = item->GetEventLogSource()) {
      Vek::WValue::Dict entry;
      entry.Set("final_state", item->GetStateName());
      entry.Set("reason", DownloadInterruptReasonToString(reason));
      entry.Set("returnCode", code);
      entry.Set("need_resume", item->GetResumeOption());
      (void)source->AddEntry(kEventDownloadFinalState, ns_event_log::EventLogPhase_None, std::move(entry));
    }
  }
  if (state == DownloadPublicState::IN_PROGRESS) {
    auto found = callbacks_.find(guid);
    if (found == callbacks_.end()) return;
    const CallbackList copied = found->second;
    const int64_t received = item->GetReceivedSize();
    const int64_t total = item->GetTotalSize();
    for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
      if (callback != nullptr) callback->OnDownloadProgress(guid, received, total);
    }
    return;
  }
  const bool has_callbacks = HasCallbacks(guid);
  WLOG(ambit::kLogInfo, "2Q6csyIhW78",
       << "req_id=" << guid << " state=" << static_cast<int>(state) << " reason=" << static_cast<int>(reason)
       << " rc=" << code << " has_callbacks=" << has_callbacks);
  // The removal task may run after the manager is gone, so it holds a weak reference and does
  // nothing once that no longer resolves.
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  if (state == DownloadPublicState::COMPLETE) {
    // The record is filled while the item still exists; the callbacks read it only after the
    // removal, when Notify runs.
    if (has_callbacks) FillItemResponseRecord(item);
    ClearAdvancedIf(guid);
    item->ReportTelemetry();
    item->Remove([weak, guid, code] {
      if (FileTransferManagerImpl* self = WeakSelf::Get(weak)) self->Notify(guid, DOWNLOAD_INTERRUPT_REASON_NONE, code);
    });
    return;
  }
  // A stop with neither a reason nor an error code is not a result, so nobody is told.
  if (reason == DOWNLOAD_INTERRUPT_REASON_NONE && code == 0) return;
  // A pause is not reported as a result, and the callbacks stay registered. The item is removed
  // only if it cannot be resumed.
  if (reason == DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE) {
    ClearAdvancedIf(guid);
    if (!item->GetResumeOption()) item->Remove([] {});
    return;
  }
  if (reason == DOWNLOAD_INTERRUPT_REASON_REQUEST_SUSPEND) return;
  // The callbacks are dropped without a call, so the host hears no result for a download the user
  // cancelled.
  if (reason == DOWNLOAD_INTERRUPT_REASON_USER_CANCELED) {
    ClearAdvancedIf(guid);
    item->Remove(nullptr);
    callbacks_.erase(guid);
    return;
  }
  item->ReportTelemetry();
  ClearAdvancedIf(guid);
  if (has_callbacks) FillItemResponseRecord(item);
  std::shared_ptr<DownloadResponseEntity> record = item->GetResponseRecord();
  // The manager's interceptor is asked before those of the callbacks. Whichever accepts the record
  // first ends the handling here: no result is sent and the item is not removed.
  if (record != nullptr && interceptor_ != nullptr && interceptor_->Intercept(record)) return;
  if (has_callbacks && record != nullptr) {
    const CallbackList copied = callbacks_[guid];
    for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
      if (callback != nullptr && callback->interceptor != nullptr && callback->interceptor->Intercept(record)) return;
    }
  }
  // A resumable item is kept, so its callbacks hear the failure at once. Otherwise they hear it
  // only after the removal has finished.
  if (item->GetResumeOption()) {
    Notify(guid, reason, code);
    return;
  }
  item->Remove([weak, guid, reason, code] {
    if (FileTransferManagerImpl* self = WeakSelf::Get(weak)) self->Notify(guid, reason, code);
  });
}

void FileTransferManagerImpl::OnDownloadStarted(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                DownloadItem* item, int32_t reason, int32_t code) {
  if (params == nullptr) return;
  const Vek::CStringT<wchar_t> id = params->guid();
  if (!HasCallbacks(id)) return;
  // Without an item there will be no later updates, so the failure is stored and reported here,
  // and Notify then releases the callbacks.
  if (item == nullptr) {
    auto record = std::make_shared<DownloadResponseEntity>();
    FillResponseRecordFromParameters(*record, *params, kErrorCodeNoItem);
    StoreResponseIntoCallbacks(id, record);
    Notify(id, reason, code);
    return;
  }
  const CallbackList copied = callbacks_[id];
  for (const xqv::ref_auto_ptr<RepeatingCallBack>& callback : copied) {
    if (callback != nullptr) callback->OnDownloadStarted(id);
  }
  if (params->save_info()->started_hook) params->save_info()->started_hook(id, item->GetResponseTotal());
}

// Hands over the record as soon as the response arrives, so callbacks can read it before the final
// result.
void FileTransferManagerImpl::OnDownloadResponse(const Vek::CStringT<wchar_t>& id,
                                                 std::shared_ptr<DownloadResponseEntity>& record) {
  if (record == nullptr || !HasCallbacks(id)) return;
  StoreResponseIntoCallbacks(id, record);
}

// Needs no check for callbacks, since both storing and notifying ignore an unknown id. The record
// must be stored first, because Notify removes the callbacks it has called.
void FileTransferManagerImpl::OnDownloadFailed(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, int32_t reason,
                                               int32_t code) {
  if (params == nullptr) return;
  const Vek::CStringT<wchar_t> id = params->guid();
  auto record = std::make_shared<DownloadResponseEntity>();
  FillResponseRecordFromParameters(*record, *params, kErrorCodeNoItem);
  StoreResponseIntoCallbacks(id, record);
  Notify(id, reason, code);
}

}  // namespace wXfer
