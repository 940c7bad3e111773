// The request client: emitting, discarding and cancelling.
#include <new>

#include "ambit/log.h"
#include "veklib/guid.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/client/url_request_client.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/http_request.h"
#include "wnetutils/url_mask.h"

namespace wNet {

using QV_webservice::httprequest::IHttpRequest;

namespace {

// The reason value that removes a transfer.
constexpr int kCancelReasonIgnoreTransfer = 7;  // the host stops listening; the download goes on
// Entity actions of ActOnEntityRequest.
constexpr int kEntityActionRemove = 0;
// Both paths end the work with a plain cancel: a waiting entity's request through CancelRequest
// with the default reason, an unregistered id through CancelDownload.
constexpr int kEntityActionCancel = 1;
// A waiting entity's request is cancelled with the pause reason; an id that is not registered is
// handed to PauseDownload instead.
constexpr int kEntityActionPause = 2;
// Entity option bits.
constexpr uint64_t kEntityCancelOnTimeout = 2;

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

}  // namespace

// Searches by request id from front to back and skips null entries. A miss gives end(), so compare
// before dereferencing; a hit can be passed straight to erase, as CancelNow does.
std::list<IHttpRequest*>::iterator UrlRequestClient::FindInFlight(const Vek::CStringT<wchar_t>& id) {
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (*it != nullptr && (*it)->GetRequestID() == id) return it;
  }
  return in_flight_.end();
}

// Call this only once the runner has accepted the request. From here cancelling by id can find it,
// and the list holds the bare pointer.
void UrlRequestClient::JoinInFlight(IHttpRequest* request) {
  request->SetIsEmitted(1);
  in_flight_.push_back(request);
}

// The race bookkeeping is told first because the id is read from the request, which is gone after
// the delete. Null is accepted and ignored.
void UrlRequestClient::ReleaseRequest(IHttpRequest* request) {
  if (request == nullptr) return;
  if (race_ != nullptr && IsRaceCandidate(request) != 0) race_->OnRaceMemberDestroyed(request->GetRequestID());
  delete request;
}

Vek::CStringT<char> UrlRequestClient::MaskedUrl(IHttpRequest* request) {
  // Asked for several lines of one request in a row: the answer for the last URL is kept.
  struct Last {
    Vek::CStringT<char> url;
    Vek::CStringT<char> masked;
    // Tells a fresh entry from a filled one, so that the default strings of a new thread are not
    // taken for an answer.
    bool made = false;
  };
  // One entry per thread, so no lock is needed. Two requests logged in turn on one thread replace
  // each other's entry and are masked again each time.
  thread_local Last t_last;
  const Vek::CStringT<char>& url = request->GetUrl();
  if (!t_last.made || t_last.url != url) {
    t_last.masked = Vek::CStringT<char>(wnetutils::MaskUrlForLog(url.view()));
    t_last.url = url;
    t_last.made = true;
  }
  return t_last.masked;
}

// The head goes last, since the rest of the chain is reached through it.
void UrlRequestClient::ReleaseEmitterChain(wBaseEmitter* head) {
  if (head == nullptr) return;
  wBaseEmitter::ReleaseChain(head);
  head->Release();
}

// Schedules a queue drain on the main thread. The task holds a weak reference and the member
// pointer, not the client itself, so a task that runs after the client has gone does nothing.
// Without a task manager the queued record simply stays where it is.
void UrlRequestClient::PostPump(const char* name, void (UrlRequestClient::*pump)()) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  std::weak_ptr<Liveness> guard = liveness_;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation(__FILE__, __LINE__, name), .unique_key = kPumpTaskKey},
      [guard, pump] {
        if (auto live = guard.lock(); live && live->client != nullptr) (live->client->*pump)();
      });
  if (task != nullptr) (void)manager->PostTask(vorltask::kMainThreadRunner, task);
}

// The override is asked first, and its null answer falls back to the built-in creator. The result
// can still be null, so callers check it.
UrlRequestClient::wBaseEmitter* UrlRequestClient::MakeEmitter(QV_webservice::CallbackableEntity* entity) {
  wBaseEmitter* emitter = creator_override_ != nullptr ? creator_override_->Create(entity) : nullptr;
  if (emitter == nullptr) emitter = emitter_creator_.Create(entity);
  return emitter;
}

// Serves the entity at once on the main thread and queues it from any other. On the queued path 1
// means only that the record was accepted; whether the runner takes the request is decided later
// in Serve.
int UrlRequestClient::EmitRequest(QV_webservice::CallbackableEntity* entity) {
  // After the termination notification nothing new is taken.
  if (terminated_.load()) return 0;
  wBaseEmitter* emitter = MakeEmitter(entity);
  if (emitter == nullptr) return 0;
  // The empty key lets the request keep the id it was created with.
  if (OnMainThread()) return EmitNow(emitter, Vek::CStringT<wchar_t>(), entity->emit_option);
  // The id is made up front because the request does not exist yet. Serve later gives the same id
  // to the request, so the caller can already use it.
  auto* record = new (std::nothrow) PendingEmit{emitter, Vek::VekGUID().GetStr(Vek::VekGUID::kFormatBraces),
                                                entity->emit_option};
  if (record == nullptr) {
    emitter->Release();
    return 0;
  }
  // Must come before PushBack: once queued, the record can be pumped and deleted by the main
  // thread at any moment.
  entity->request_id = record->key;
  pending_emits_.PushBack(record);
  PostPump("PumpPendingEmitRequest", &UrlRequestClient::PumpPendingEmitRequest);
  return 1;
}

// Joins emitters that want the same answer. If a chain head has merge key m and callback key c, a
// new emitter with m and c is appended and no second request is sent; one with m and d gets its
// own request.
int UrlRequestClient::EmitNow(wBaseEmitter* emitter, const Vek::CStringT<wchar_t>& key, int option) {
  if (emitter->HasValidKey()) {
    const auto* entity = emitter->Entity();
    for (auto& [id, head] : chains_) {
      if (head == nullptr || !head->HasValidKey()) continue;
      if (head->Entity()->merge_key == entity->merge_key && head->Entity()->callback_key == entity->callback_key) {
        // If the chain refuses the emitter, the search ends and the emitter is served by itself
        // below.
        if (wBaseEmitter::AppendNextEmitter(head, emitter) != 0) return 1;
        break;
      }
    }
  }
  return Serve(emitter, key, option);
}

// Writes the request's id back to the entity, then lets the delegate prepare the request when the
// flags ask for it. A nonzero answer from the delegate means it did the whole job, so the session
// cookie is not added.
void UrlRequestClient::PrepareEmittedRequest(wBaseEmitter* emitter, IHttpRequest* request, int flags) {
  QV_webservice::CallbackableEntity* entity = emitter->Entity();
  if (entity != nullptr) entity->request_id = request->GetRequestID();
  if ((flags & QV_webservice::kEmitFlagPrepare) != 0 && result_delegate_ != nullptr &&
      result_delegate_->PrepareRequest(request, emitter) != 0) {
    return;
  }
  AddSessionKeyCookie(request);
}

// Turns an emitter into a running request and takes over the emitter. On success it is stored in
// chains_ under the request id; on each failure path it is released here, so callers must not
// touch it after a 0.
int UrlRequestClient::Serve(wBaseEmitter* emitter, const Vek::CStringT<wchar_t>& key, int option) {
  if (runner_ == nullptr) {
    ReleaseEmitterChain(emitter);
    return 0;
  }
  int flags = 0;
  IHttpRequest* request = emitter->CreateRequest(flags);
  // Set before the id is recorded or copied to the entity, so that all of them agree on the key
  // the caller was given.
  if (request != nullptr && !key.IsEmpty()) request->SetRequestID(key);
  // Followers must not fail with their head. With A, B, C chained and no request for A, B is
  // detached with C still behind it and served first; then A gets its failure callback and is
  // released. The answer is 0 for A even if B was accepted.
  if (request == nullptr) {
    (void)ServeNextEmitter(emitter);
    emitter->OnRequestFailed(QV_webservice::kEmitFailNoRequest, nullptr);
    (void)emitter->DoCallback();
    emitter->Release();
    return 0;
  }
  (void)option;  // the request itself says whether it is a WebSocket request
  if (IRequestInfoRecordingAPI* recording = GetRequestInfoRecordingApi()) recording->SetPacUrl(GetPacUrl());
  RecordRequestInfoBasics(request->GetRequestID(), request->GetUrl(), kRecordStatusCreated, kRecordTypeEmitter,
                          request->IsWebSocketRequest() != 0);
  PrepareEmittedRequest(emitter, request, flags);
  (void)race_->RecordRaceRequest(emitter, request);
  // The emitter hears of the request before the runner gets it; OnSent follows only after
  // acceptance.
  emitter->OnEmitted(request);
  if (runner_->EmitAsyncHttpRequest(request, 0) != 0) {
    JoinInFlight(request);
    chains_[request->GetRequestID()] = emitter;
    emitter->OnSent();
    return 1;
  }
  // A refused request is still owned here. It is deleted before the callbacks, which is why
  // OnRequestFailed gets null.
  delete request;
  (void)ServeNextEmitter(emitter);
  emitter->OnRequestFailed(QV_webservice::kEmitFailRunnerRefused, nullptr);
  (void)emitter->DoCallback();
  emitter->Release();
  return 0;
}

// Drops what waits under a callback key in three places: served chains, queued emits and posted
// tasks. An empty key is rejected, and a nonzero flag returns 1 without touching anything.
int UrlRequestClient::DiscardRequest(const Vek::CStringT<wchar_t>& key, int flag) {
  if (key.IsEmpty()) return 0;
  if (flag != 0) return 1;
  for (auto it = chains_.begin(); it != chains_.end();) {
    wBaseEmitter* head = it->second;
    if (head == nullptr || head->Entity() == nullptr || head->Entity()->callback_key != key) {
      ++it;
      continue;
    }
    // Copied because erase destroys the map's own key, which CancelRequest still needs.
    const Vek::CStringT<wchar_t> id = it->first;
    it = chains_.erase(it);
    // The entry is already out of chains_, so a lookup by id during the cancel no longer finds
    // this head. Without a response listener the request is left running.
    if (head->HasResponseListener()) CancelRequest(id, FS_CancelReason_Default, 0);
    ReleaseEmitterChain(head);
  }
  // One pass under the queue's lock: a record pushed meanwhile cannot overtake older records.
  pending_emits_.RemoveIf([this, &key](PendingEmit* record) {
    if (record == nullptr) return true;
    const auto* entity = record->emitter != nullptr ? record->emitter->Entity() : nullptr;
    if (entity == nullptr || entity->callback_key != key) return false;
    ReleaseEmitterChain(record->emitter);
    delete record;
    return true;
  });
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    (void)manager->RemoveTasksByKey(vorltask::GenerateUniqueKey(Utf8(key)), 0);
  }
  return 1;
}

// Off the main thread the cancel is queued, so the request may still run for a while after this
// returns.
void UrlRequestClient::CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int option) {
  if (terminated_.load()) return;
  if (OnMainThread()) {
    CancelNow(id, reason, option);
    return;
  }
  auto* record = new (std::nothrow) PendingCancel{id, reason, option};
  if (record == nullptr) return;
  pending_cancels_.PushBack(record);
  PostPump("PumpPendingCancelRequest", &UrlRequestClient::PumpPendingCancelRequest);
}

// The option picks where to look, and the pending bit wins if both bits are set. Without either,
// an id that is not in flight is taken for a file transfer.
void UrlRequestClient::CancelNow(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int option) {
  if ((option & kCancelOptionPending) != 0) {
    QV_webservice::EraseEntityById(pending_entities_, id);
    pending_requests_.DeleteRequest(id);
    return;
  }
  if ((option & kCancelOptionRace) != 0) {
    race_->CancelRaceGroup(id);
    return;
  }
  auto found = FindInFlight(id);
  if (found != in_flight_.end()) {
    IHttpRequest* request = *found;
    if (runner_ != nullptr) runner_->CancelRequest(id, reason);
    double total = 0;
    double now = 0;
    // The two numbers are only needed to call the getters. Progress and message receivers are
    // unhooked because the request object outlives the cancel.
    if (request->GetAdvDownloadingProgress(total, now) != nullptr) request->SetDownloadingProgress(nullptr, 0);
    if (request->GetDownloadingContentListener(total, now) != nullptr) {
      if (auto* http = dynamic_cast<QV_webservice::httprequest::CHttpRequest*>(request)) http->SetContentProgress(nullptr, 0);
    }
    request->CurlRequest().SetSSeMessageListenter(nullptr);
    if (IRequestInfoRecordingAPI* recording = GetRequestInfoRecordingApi()) {
      recording->SetRequestStatus(id, kRecordStatusCanceling);
    }
    in_flight_.erase(found);
    // The request is moved, not deleted: it leaves in_flight_ so that a second cancel cannot find
    // it, and stays reachable through detached_.
    detached_.push_back(request);
    if (result_delegate_ != nullptr) result_delegate_->OnCancelled(request, reason);
    return;
  }
  if (file_xfer_ == nullptr) return;
  if (reason == FS_CancelReason_Pause) {
    (void)file_xfer_->PauseDownload(id, false);
  } else if (static_cast<int>(reason) == kCancelReasonIgnoreTransfer) {
    (void)file_xfer_->IgnoreDownload(id);
  } else {
    (void)file_xfer_->CancelDownload(id);
  }
}

// Same main-thread rule as EmitRequest, for a ready-made request. A later refusal by the runner is
// not reported to a caller that got 1 for a queued record.
int UrlRequestClient::EmitAsyncHttpRequest(IHttpRequest* request, int flag) {
  if (request != nullptr) {
    if (IRequestInfoRecordingAPI* recording = GetRequestInfoRecordingApi()) {
      recording->SetRequestType(request->GetRequestID(), kRecordTypeTraditional);
    }
  }
  if (OnMainThread()) return HandOver(request, flag);
  if (request == nullptr || terminated_.load()) return 0;
  auto* record = new (std::nothrow) PendingAsync{request, flag};
  if (record == nullptr) return 0;
  pending_asyncs_.PushBack(record);
  PostPump("PumpPendingASyncRequest", &UrlRequestClient::PumpPendingASyncRequest);
  return 1;
}

int UrlRequestClient::HandOver(IHttpRequest* request, int flag) {
  if (request == nullptr) return 0;
  if (runner_ != nullptr && runner_->EmitAsyncHttpRequest(request, 0) != 0) {
    JoinInFlight(request);
    return 1;
  }
  // With flag 0 a refused request still belongs to the caller; with any other value it is deleted
  // here.
  if (flag != 0) delete request;
  return 0;
}

// Drains the whole queue in one go, so a further pump posted for the same records finds nothing
// and ends.
void UrlRequestClient::PumpPendingEmitRequest() {
  while (PendingEmit* record = pending_emits_.PopFront()) {
    (void)EmitNow(record->emitter, record->key, record->option);
    delete record;
  }
}

void UrlRequestClient::PumpPendingCancelRequest() {
  while (PendingCancel* record = pending_cancels_.PopFront()) {
    CancelNow(record->id, record->reason, record->option);
    delete record;
  }
}

void UrlRequestClient::PumpPendingASyncRequest() {
  while (PendingAsync* record = pending_asyncs_.PopFront()) {
    (void)HandOver(record->request, record->delete_when_refused);
    delete record;
  }
}

// The entity is registered only after the runner accepts, under the id also written into it;
// ActOnEntityRequest relies on the two being equal. On refusal the request is deleted and the
// entity is not registered.
int UrlRequestClient::EmitEntityRequest(QV_webservice::IParkedRequestEntity* entity) {
  if (entity == nullptr || runner_ == nullptr || result_delegate_ == nullptr) return 0;
  int flags = 0;
  IHttpRequest* request = result_delegate_->BuildEntityRequest(entity, flags);
  if (request == nullptr) return 0;
  if ((entity->options & kEntityCancelOnTimeout) != 0) request->SetCancelWhenTimeout(1);
  if (runner_->EmitAsyncHttpRequest(request, flags) == 0) {
    delete request;
    return 0;
  }
  entity->request_id = request->GetRequestID();
  JoinInFlight(request);
  waiting_entities_[entity->request_id] = entity;
  result_delegate_->OnEntityEmitted(entity);
  RecordRequestInfoBasics(entity->request_id, request->GetUrl(), kRecordStatusCreated, kRecordTypeBaseRequest, false);
  return 1;
}

// The answer is 1 only when a waiting entity was removed. Cancel and pause give 0 even when they
// were passed on, because the overload by id returns null for them.
int UrlRequestClient::ActOnEntityRequest(QV_webservice::IParkedRequestEntity* entity, int action) {
  if (entity == nullptr) return 0;
  return ActOnEntityRequest(entity->request_id, action) != nullptr ? 1 : 0;
}

QV_webservice::IParkedRequestEntity* UrlRequestClient::ActOnEntityRequest(const Vek::CStringT<wchar_t>& id,
                                                                          int action) {
  (void)pending_entities_.RemoveEntity(id);
  auto found = waiting_entities_.find(id);
  // An id without a waiting entity is treated as a download id.
  if (found == waiting_entities_.end()) {
    if (file_xfer_ != nullptr) {
      if (action == kEntityActionRemove) {
        (void)file_xfer_->IgnoreDownload(id);
      } else if (action == kEntityActionPause) {
        (void)file_xfer_->PauseDownload(id, false);
      } else {
        (void)file_xfer_->CancelDownload(id);
      }
    }
    return nullptr;
  }
  // Logged only; the action still goes on.
  if (FindInFlight(id) == in_flight_.end()) {
    WLOG(ambit::kLogError, "EntityNoReq",
         << "the baserequest requetid " << Utf8(id) << " can not correspond to a valid httprequest, current action is "
         << action);
  }
  // Removal gives the entity back to the caller and leaves its request running. Cancel and pause
  // keep the entity registered.
  if (action == kEntityActionRemove) {
    QV_webservice::IParkedRequestEntity* entity = found->second;
    waiting_entities_.erase(found);
    return entity;
  }
  CancelRequest(id, action == kEntityActionCancel ? FS_CancelReason_Default : FS_CancelReason_Pause, 0);
  return nullptr;
}

}  // namespace wNet
