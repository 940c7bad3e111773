/*
 * Parks requests and request entities that cannot be sent yet, grouped by reason, and later hands
 * them back, resends them or fails them. A parked request goes to the end of its group, and the
 * get, pop and take calls pass its ownership back to the caller. The entity manager instead pushes
 * entities out itself, through its owner or through OnPendingFailed. A change of host is dealt
 * with before a new item is stored, because it can empty the groups. Bookkeeping for an item is
 * undone before a callback runs, so the callback can park again.
 */
#include "wNet/request/pending_request_mgr.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/common/event_driven_loop/common_event_driven_loop.h"
#include "wNet/request/http_request.h"
#include "wNet/request/trace_points.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice {

using httprequest::IHttpRequest;

// ---- CVorlPendingRequestMgr ---------------------------------------------------------------------

CVorlPendingRequestMgr::~CVorlPendingRequestMgr() { ClearAll(); }

// Answers 1 while the caller may retry. The first two counted calls for an id give 1; the third
// finds 2 + 1 > kMaxRetries, drops the entry and gives 0, so a fourth call starts a new series. An
// empty id or another code leaves the counts alone.
int CVorlPendingRequestMgr::CheckRetryCount(const Vek::CStringT<wchar_t>& id, int code) {
  if (id.IsEmpty() || (code != kRetryCodeA && code != kRetryCodeB)) return 0;
  auto it = retry_counts_.find(id);
  if (it == retry_counts_.end()) {
    retry_counts_[id] = 1;
    return 1;
  }
  if (it->second + 1 > kMaxRetries) {
    retry_counts_.erase(it);
    return 0;
  }
  ++it->second;
  return 1;
}

// Without a sink the requests are deleted unannounced. The current host id is not touched here;
// callers that need another one set it themselves.
void CVorlPendingRequestMgr::FlushSessionGroup() {
  auto it = groups_.find(PendingReason_SessionExpired);
  if (it == groups_.end()) return;
  std::vector<IHttpRequest*> group;
  group.swap(it->second);
  for (IHttpRequest* request : group) {
    if (sink_ != nullptr) sink_->RequestHandledSwitch(request, 1);
    delete request;
  }
}

int CVorlPendingRequestMgr::AddPendingRequest(IHttpRequest* request, int reason, int clone,
                                              const Vek::CStringT<wchar_t>& hostId) {
  if (request == nullptr) return 0;
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetPendingReason(request->GetRequestID(), reason);
  }
  // Recorded before any cloning, so the caller's request carries the pending trace points even
  // when a copy is parked.
  wNet::RequestDiagnosticInfo* diagnostic = &request->GetDiagnosticRecord();
  wNet::RecordTraceInt(diagnostic, wNet::kTracePendingReason, reason);
  wNet::RecordTraceInt(diagnostic, wNet::kTraceLifecycleState, RequestLifecycle_PendingStart);
  wNet::RecordTraceText(diagnostic, wNet::kTracePendingStartTime, wNet::FormatTraceTime(Vek::Time::Now()));
  if (ambit::LevelEnabled(4)) {
    Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
    WLOG(4, "Pm1dRx6VqL2", << "reqlifecycle, ID = " << request->GetRequestID() << " url = "
                           << (utils != nullptr ? utils->MaskUrlForLog(request->GetUrl().view()) : std::string())
                           << " Reason:" << reason << " Host ID:" << CutOffPii(hostId)
                           << " m_currHostID:" << CutOffPii(current_host_id_));
  }
  // An empty hostId neither sets nor flushes anything. The flush has to come before the push
  // below, or the new request would be failed together with those of the old host.
  if (reason == PendingReason_SessionExpired) {
    if (current_host_id_.IsEmpty()) {
      current_host_id_ = hostId;
    } else if (!hostId.IsEmpty() && hostId != current_host_id_) {
      FlushSessionGroup();
      current_host_id_ = hostId;
    }
  }
  // With a non-zero clone the caller keeps its request and the manager owns the copy; otherwise
  // the request itself changes hands. A failed clone parks nothing.
  IHttpRequest* parked = request;
  if (clone != 0) {
    parked = request->Clone();
    if (parked == nullptr) return 0;
  }
  groups_[reason].push_back(parked);
  // The loop is woken after the push, so that the request is already in its group when the loop
  // runs.
  if ((reason == PendingReason_NeedRetry || reason == PendingReason_NeedGoWithProxy) &&
      wNet::CommonEventDrivenLoop::IsEnabled()) {
    wNet::CommonEventDrivenLoop::Wakeup();
  }
  return 1;
}

void CVorlPendingRequestMgr::GetPendingRequests(std::vector<IHttpRequest*>& out, int reason,
                                                const Vek::CStringT<wchar_t>& hostId) {
  if (reason == PendingReason_SessionExpired && !hostId.IsEmpty() && !current_host_id_.IsEmpty() &&
      hostId != current_host_id_) {
    FlushSessionGroup();
  }
  auto it = groups_.find(reason);
  if (it != groups_.end()) {
    // The list is replaced, not appended to, and its requests now belong to the caller. When the
    // reason has no group yet, out keeps what it held.
    out = std::move(it->second);
    it->second.clear();
  }
  if (!out.empty()) WLOG(3, "Pm2kTw8NbC5", << "reqlifecycle, got requests for " << reason);
}

int CVorlPendingRequestMgr::HasPendingRequests(int reason) {
  auto it = groups_.find(reason);
  return it != groups_.end() && !it->second.empty() ? 1 : 0;
}

// Takes the oldest request, since parking appends at the end. The caller owns it afterwards.
IHttpRequest* CVorlPendingRequestMgr::PopPendingRequest(int reason) {
  auto it = groups_.find(reason);
  if (it == groups_.end() || it->second.empty()) return nullptr;
  IHttpRequest* request = it->second.front();
  it->second.erase(it->second.begin());
  return request;
}

IHttpRequest* CVorlPendingRequestMgr::TakePendingRequest(const Vek::CStringT<wchar_t>& id, int reason) {
  auto it = groups_.find(reason);
  if (it == groups_.end()) return nullptr;
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if ((*r)->GetRequestID() == id) {
      // The pointer is copied first because erase invalidates the iterator.
      IHttpRequest* request = *r;
      it->second.erase(r);
      return request;
    }
  }
  return nullptr;
}

// The id is emptied before the flush, so a session request parked from the sink callback sets its
// own host instead of being compared with the old one.
void CVorlPendingRequestMgr::ResetHostId() {
  current_host_id_.Empty();
  FlushSessionGroup();
}

// Session requests go through the sink first; the others are deleted without notice. Whatever the
// sink callback parks meanwhile falls into the second sweep.
void CVorlPendingRequestMgr::ClearAll() {
  current_host_id_.Empty();
  FlushSessionGroup();
  std::map<int, std::vector<IHttpRequest*>> groups;
  groups.swap(groups_);
  for (auto& [reason, group] : groups) {
    for (IHttpRequest* request : group) delete request;
  }
}

// Deletes the first match under any reason without telling the sink. The search must stop there,
// because erase has invalidated its iterator.
void CVorlPendingRequestMgr::DeleteRequest(const Vek::CStringT<wchar_t>& id) {
  for (auto& [reason, group] : groups_) {
    for (auto r = group.begin(); r != group.end(); ++r) {
      if ((*r)->GetRequestID() == id) {
        IHttpRequest* request = *r;
        group.erase(r);
        delete request;
        return;
      }
    }
  }
}

// ---- PendingEntityMgr ---------------------------------------------------------------------------

PendingEntityMgr::~PendingEntityMgr() { ClearAll(); }

size_t PendingEntityMgr::ParkedCount() const {
  size_t count = 0;
  for (const auto& [reason, group] : groups_) count += group.size();
  return count;
}

// Fails the entities of all reasons, not just the session ones, when two known hosts differ. An
// empty hostId is remembered too, so the host that follows it does not count as a change.
bool PendingEntityMgr::HostChanged(const Vek::CStringT<wchar_t>& hostId) {
  const bool changed = !hostId.IsEmpty() && !current_host_id_.IsEmpty() && hostId != current_host_id_;
  if (changed) ClearAll();
  current_host_id_ = hostId;
  return changed;
}

// An id may be parked kMaxParks times for one reason. The first park stores count 1 and the second
// 2; the third finds 2 + 1 > 2, drops the entry and is refused, as is a park for another reason. A
// later park then starts at 1 again. A refused entity stays with the caller.
int PendingEntityMgr::AddPendingEntity(IParkedRequestEntity* entity, int reason, const Vek::CStringT<wchar_t>& hostId) {
  if (entity == nullptr || entity->request_id.IsEmpty() || entity->pending_switch == 0) return 0;
  if (ids_.count(entity->request_id) != 0) return 0;
  auto retry = retries_.find(entity->request_id);
  if (retry == retries_.end()) {
    retries_[entity->request_id] = RetryEntry{1, reason};
  } else {
    const RetryEntry previous = retry->second;
    retries_.erase(retry);
    if (previous.reason != reason || previous.count + 1 > kMaxParks) return 0;
    retries_[entity->request_id] = RetryEntry{previous.count + 1, reason};
  }
  // This may fail everything parked, so it must run before the new entity is stored.
  HostChanged(hostId);
  entity->options |= IParkedRequestEntity::kPendingMark;
  ids_.insert(entity->request_id);
  groups_[reason].push_back(entity);
  return 1;
}

// Answers 0 when nothing waits for a session or a host change has just failed it all; otherwise 1,
// even without an owner, in which case the entities stay parked.
int PendingEntityMgr::ProcessSessionReadyEntities(int resend, const Vek::CStringT<wchar_t>& hostId) {
  auto it = groups_.find(PendingReason_SessionExpired);
  if (it == groups_.end() || it->second.empty()) return 0;
  if (HostChanged(hostId)) return 0;
  if (resend == 0) {
    FailGroup(PendingReason_SessionExpired);
    return 1;
  }
  if (owner_ == nullptr) return 1;
  // RemoveEntity refuses while this is set, as the entities in the local group can no longer be
  // found in groups_.
  busy_ = 1;
  std::vector<IParkedRequestEntity*> group;
  group.swap(groups_[PendingReason_SessionExpired]);
  for (IParkedRequestEntity* entity : group) {
    // The id leaves ids_ before the emission, because AddPendingEntity refuses a listed id and the
    // entity may have to park again. The retry entry stays when the runner takes the entity, so
    // another expiry counts as the next park. A refused emission ends the series.
    ids_.erase(entity->request_id);
    const Vek::CStringT<wchar_t> id = entity->request_id;
    entity->options &= ~IParkedRequestEntity::kPendingMark;
    if (owner_->EmitEntityRequest(entity) == 0) {
      retries_.erase(id);
      entity->OnPendingFailed();
    }
  }
  busy_ = 0;
  return 1;
}

int PendingEntityMgr::RemoveEntity(const Vek::CStringT<wchar_t>& id) {
  if (id.IsEmpty() || busy_ != 0) return 0;
  for (auto& [reason, group] : groups_) {
    for (auto e = group.begin(); e != group.end(); ++e) {
      if ((*e)->request_id == id) {
        group.erase(e);
        ids_.erase(id);
        // Without its retry entry the id starts a new series of parks.
        retries_.erase(id);
        return 1;
      }
    }
  }
  return 0;
}

void PendingEntityMgr::FailGroup(int reason) {
  auto it = groups_.find(reason);
  if (it == groups_.end()) return;
  busy_ = 1;
  std::vector<IParkedRequestEntity*> group;
  group.swap(it->second);
  for (IParkedRequestEntity* entity : group) {
    // Everything is undone before OnPendingFailed, so a callback may park the same id again as a
    // first park. The entity is not touched after the call.
    retries_.erase(entity->request_id);
    ids_.erase(entity->request_id);
    entity->options &= ~IParkedRequestEntity::kPendingMark;
    entity->OnPendingFailed();
  }
  busy_ = 0;
}

void PendingEntityMgr::ClearAll() {
  // Failing may park again (a callback re-entering): repeat until nothing is left.
  while (ParkedCount() != 0) {
    // The reasons are copied because callbacks may add groups while the old ones are being failed.
    std::vector<int> reasons;
    for (const auto& [reason, group] : groups_) reasons.push_back(reason);
    for (int reason : reasons) FailGroup(reason);
  }
  groups_.clear();
  retries_.clear();
  ids_.clear();
}

void EraseEntityById(PendingEntityMgr& manager, const Vek::CStringT<wchar_t>& id) {
  for (auto& [reason, group] : manager.groups_) {
    for (auto e = group.begin(); e != group.end(); ++e) {
      if ((*e)->request_id == id) {
        IParkedRequestEntity* entity = *e;
        group.erase(e);
        delete entity;
        return;
      }
    }
  }
}

// The length is halved as an integer: "abcdefg" keeps 3 of 7 characters and becomes "abc...", and
// a single character leaves just "...".
Vek::CStringT<wchar_t> CutOffPii(const Vek::CStringT<wchar_t>& text) {
  if (text.IsEmpty()) return text;
  return Vek::CStringT<wchar_t>(std::wstring(text.view().substr(0, text.view().size() / 2)) + L"...");
}

}  // namespace QV_webservice
