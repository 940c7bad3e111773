/*
 * Runs a race between a direct request and copies of it, from building the copies to settling each
 * one's end. RecordRaceRequest (from an emitter) and StartRaceRequest (from a parameter block)
 * build the competitors. InitPKInfoForWaitProxy gives them a shared policy, registers them as a
 * group under the direct request's id and parks the PROXY copy. From then on verdicts come from
 * the group table: Decide marks a member as won or ended, and the other operations act on its
 * answer. A parked copy leaves through OnProxyResolveComplete, which sends or fails it, or through
 * CancelAsyncProxyResolveForPK. Requests are raw owned pointers, so ids are copied out before any
 * call that may delete one.
 */
#include "wNet/client/connection_pk_processer.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vekbiz/policy.h"
#include "vekbiz/proxy_module.h"
#include "vorltask/qxt_manager.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/emitters.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/helpers/session_key_provider.h"
#include "wNet/request/http_request.h"
#include "wNet/request/pending_request_mgr.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"
#include "wNet/request/url_helpers.h"

using QV_webservice::wBaseEmitter;

using QV_webservice::httprequest::IHttpRequest;

namespace {

// Failure code of a held copy that no resolution could be started for.
constexpr int kNoResolveService = 7;

// The race face of an emitter: null unless it answers the racing-emitter identifier.
QV_webservice::wConnectionPKEmitter* RaceFace(wBaseEmitter* emitter) {
  if (emitter == nullptr || emitter->QueryEmitter(QV_webservice::kEmitterIdMasterSlave) == nullptr) return nullptr;
  // The cast relies on QueryEmitter answering this identifier with a pointer to the
  // wConnectionPKEmitter face itself. An emitter that does not answer the first identifier is
  // never asked for this one.
  return static_cast<QV_webservice::wConnectionPKEmitter*>(emitter->QueryEmitter(QV_webservice::kEmitterIdConnectionPK));
}

Vek::CStringT<wchar_t> Wide(const Vek::CStringT<char>& text) { return Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text.view())); }
Vek::CStringT<char> Narrow(const Vek::CStringT<wchar_t>& text) { return Vek::CStringT<char>(Vek::WideToUtf8(text.view())); }

bool OnMainRunner() { return vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner; }

// Posts `work` to the main runner under the library's task key; false when refused.
bool PostToMain(std::string_view name, std::function<void()> work) {
  // Refusal covers three cases: no manager, no task made, or the runner not taking it. The work is
  // then dropped, so callers log it and do not retry.
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return false;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = wNet::MakeTaskLocation(__FILE__, __LINE__, name), .unique_key = wNet::kLibraryTaskKey},
      std::move(work));
  return task && manager->PostTask(vorltask::kMainThreadRunner, task);
}

void LogRaceInit(IHttpRequest* request, const Vek::CStringT<wchar_t>& competitor, const char* type,
                 const char* competitorType) {
  Vek::WValue::Dict params;
  params.Set("Action", "Init");
  params.Set("req_type", type);
  params.Set("competitor_req_id", Vek::WideToUtf8(competitor.view()));
  params.Set("competitor_req_type", competitorType);
  params.Set("connection_PK", 1);
  request->GetLogWithSource().AddEntry(wNet::event_log::kRace, ns_event_log::EventLogPhase_None, params);
}

// The policy comes by value, so one template serves the whole race: race_key becomes each
// request's own id, while second_text keeps the group id that the caller put there.
void SetRacePolicy(IHttpRequest* request, ConnectionPolicy_s policy, int proxyPolicy) {
  policy.race_key = request->GetRequestID();
  policy.proxy_policy = proxyPolicy;
  request->SetConnectionPolicy(policy);
}

void MarkRaceParticipant(IHttpRequest* request) {
  wNet::RecordTraceInt(&request->GetDiagnosticRecord(), wNet::kTraceRaceParticipant, 1);
}

}  // namespace

wConnectionPKProcesser::wConnectionPKProcesser() = default;
wConnectionPKProcesser::~wConnectionPKProcesser() = default;

void wConnectionPKProcesser::SetDelegate(wConnectionPKDelegate* delegate) { delegate_ = delegate; }
void wConnectionPKProcesser::SetPendingManager(QV_webservice::CVorlPendingRequestMgr* pending) { pending_ = pending; }
void wConnectionPKProcesser::SetRaceOptionProvider(wNet::IRaceOptionProvider* provider) {
  option_provider_ = provider;
}
void wConnectionPKProcesser::SetResultDelegate(wNet::IRaceResultDelegate* delegate) { result_delegate_ = delegate; }
void wConnectionPKProcesser::SetSessionKeyProvider(wNet::SessionKeyProvider* provider) { session_keys_ = provider; }

// Once this has run, ReadRaceSettings answers from these two values and no longer asks the
// policies.
void wConnectionPKProcesser::SetSettings(int directFirst, int proxyDelayMs) {
  Vek::CAutoLock guard(lock_);
  direct_first_ = directFirst;
  proxy_delay_ms_ = proxyDelayMs;
  settings_loaded_ = 1;
}

void wConnectionPKProcesser::ReadRaceSettings(int& directFirst, int& delayMs) {
  {
    // The lock covers only the look at the stored values. It is released before the proxy module
    // or the policy store is asked, so no outside call runs under it.
    Vek::CAutoLock guard(lock_);
    if (settings_loaded_ != 0) {
      directFirst = direct_first_;
      delayMs = proxy_delay_ms_;
      return;
    }
  }
  // These zeros are the result when a query below leaves its output unwritten: no direct-first
  // preference and no delay.
  directFirst = 0;
  delayMs = 0;
  QXProxy::IQxProxyEnterpriseAdapter* adapter =
      Vek::VekProxyModuleLoader::IsAsyncProxyEnabled() ? Vek::VekProxyModuleLoader::GetEnterpriseAdapter() : nullptr;
  if (adapter != nullptr) {
    directFirst = adapter->GetBoolean("TryPKRequestDirectFirst", 0, 0, kDirectFirstPolicy) ? 1 : 0;
    const int64_t delay = adapter->GetInteger("ProxyPKRequestDelay", 0, 0, kProxyDelayPolicy);
    // The 64-bit policy value is clamped to what fits an int: -5 gives 0, 300 stays 300, and
    // 3000000000 gives 2147483647.
    delayMs = delay < 0 ? 0 : static_cast<int>(std::min<int64_t>(delay, INT32_MAX));
  } else {
    Vek::QueryBooleanPolicyValueFromMemory(kDirectFirstPolicy, directFirst);
    Vek::QueryInt32PolicyValueFromMemory(kProxyDelayPolicy, delayMs);
  }
  // The values are stored for OnPKResult, which reads direct_first_ later. settings_loaded_ stays
  // 0, so the policies are read again for the next race.
  Vek::CAutoLock guard(lock_);
  direct_first_ = directFirst;
  proxy_delay_ms_ = delayMs;
}

// --- the group table ---

int wConnectionPKProcesser::Decide(const Vek::CStringT<wchar_t>& id, int final, Vek::CStringT<wchar_t>& groupId,
                                   std::vector<Vek::CStringT<wchar_t>>& others) {
  Vek::CAutoLock guard(lock_);
  auto found = member_map_.find(id);
  // An id in no group may go on, and both outs stay as the caller passed them. Callers rely on
  // this: an empty group id after an answer of 1 means there was no race.
  if (found == member_map_.end()) return 1;
  Group& group = *found->second;
  groupId = group.id;
  Member* self = nullptr;
  bool otherWon = false;
  bool othersEnded = true;
  for (Member& member : group.members) {
    if (member.id == id) {
      if (self == nullptr) self = &member;
      continue;
    }
    // The list takes the other members whatever their state, including those that ended or were
    // already unmapped, so callers must cope with ids that no longer lead to a request.
    others.push_back(member.id);
    if (member.state == kWon) otherWon = true;
    if (member.state == kRunning) othersEnded = false;
  }
  // Take members D, P and T. If D asks with final set while P and T run, it gets 1 and is won; P
  // asking later gets 0. If instead D ends without final while P runs, it gets 0; once P has also
  // ended, T gets 1 as the last one, and so carries the group's failure. A won member elsewhere
  // gives 0 in either mode.
  const int answer = otherWon ? 0 : ((final != 0 || othersEnded) ? 1 : 0);
  // A member refused at its final decision has lost: marking it won would make two winners.
  if (self != nullptr) self->state = (final != 0 && answer != 0) ? kWon : kEnded;
  return answer;
}

// Only ids that enter the map count towards mapped. With A already in an older group, registering
// A and B gives mapped 1, so the new group leaves when B does. If nothing could be mapped the
// group is not listed, since no later removal would reach it.
void wConnectionPKProcesser::RegisterGroup(const Vek::CStringT<wchar_t>& groupId,
                                           const std::vector<Vek::CStringT<wchar_t>>& members) {
  if (members.empty()) return;
  auto group = std::make_shared<Group>();
  group->id = groupId;
  Vek::CAutoLock guard(lock_);
  for (const auto& id : members) {
    if (id.IsEmpty()) continue;
    group->members.push_back(Member{id, kRunning});
    if (member_map_.emplace(id, group).second) ++group->mapped;
  }
  if (group->mapped > 0) groups_.push_back(std::move(group));
}

// The caller holds lock_. The local shared pointer keeps the group alive after its map entry is
// erased. The member stays in the group's vector with its last state, so a winner that has been
// destroyed still makes Decide refuse the others.
void wConnectionPKProcesser::UnmapLocked(const Vek::CStringT<wchar_t>& id) {
  auto found = member_map_.find(id);
  if (found == member_map_.end()) return;
  std::shared_ptr<Group> group = found->second;
  member_map_.erase(found);
  if (--group->mapped == 0) groups_.remove(group);
}

// Calling this again for the same id, or for one that never raced, does nothing, so clean-up paths
// need not check first.
void wConnectionPKProcesser::OnRaceMemberDestroyed(const Vek::CStringT<wchar_t>& id) {
  Vek::CAutoLock guard(lock_);
  UnmapLocked(id);
}

size_t wConnectionPKProcesser::GroupCount() {
  Vek::CAutoLock guard(lock_);
  return groups_.size();
}

// --- the race as requests see it ---

int wConnectionPKProcesser::OnPKResult(const Vek::CStringT<wchar_t>& id, int cancelOthers) {
  Vek::CStringT<wchar_t> groupId;
  std::vector<Vek::CStringT<wchar_t>> others;
  // Testing for a winner and marking this member happen under one hold of the lock inside Decide,
  // so two members asking at the same moment on different threads cannot both get 1.
  if (Decide(id, 1, groupId, others) == 0) return 0;
  int directFirst = 0;
  {
    // This may be a worker thread while the main thread writes the settings, hence the short lock
    // and the local copy.
    Vek::CAutoLock guard(lock_);
    directFirst = direct_first_;
  }
  // The group id is the direct request's id, so the comparison is true exactly when the direct
  // request won. The check for an empty id keeps requests outside a race from changing the
  // setting.
  if (directFirst != 0 && !groupId.IsEmpty()) Vek::UpdateUserSettingAsBoolean(kDirectFirstUserSetting, id == groupId);
  if (cancelOthers != 0 && !others.empty()) {
    // Copies parked for asynchronous resolution have to be taken out of the pending manager on the
    // main runner, which this call arranges. The loop below then asks the delegate to cancel each
    // id.
    if (Vek::VekProxyModuleLoader::IsAsyncProxyEnabled()) CancelAsyncProxyResolveForPK(others);
    if (delegate_ != nullptr) {
      for (const auto& other : others) delegate_->CancelRaceRequest(other, static_cast<FS_CancelReason>(kCancelLost), 0);
    }
  }
  return 1;
}

void wConnectionPKProcesser::CancelRequests(const std::vector<Vek::CStringT<wchar_t>>& ids) {
  if (delegate_ == nullptr) return;
  for (const auto& id : ids) delegate_->CancelRaceRequest(id, static_cast<FS_CancelReason>(kCancelAsked), 0);
}

// Unlike the cancelling in OnPKResult, this includes the member that was named: the whole group
// leaves the table and each member still mapped to it is cancelled.
void wConnectionPKProcesser::CancelRaceGroup(const Vek::CStringT<wchar_t>& id) {
  std::vector<Vek::CStringT<wchar_t>> members;
  {
    Vek::CAutoLock guard(lock_);
    auto found = member_map_.find(id);
    if (found == member_map_.end()) return;
    // The reference is needed because unmapping the last member drops the group from the map and
    // the list while its vector is still being walked.
    std::shared_ptr<Group> group = found->second;
    for (const Member& member : group->members) {
      auto mapped = member_map_.find(member.id);
      // An id is skipped when its request is already gone, when it is mapped to another group, or
      // when it appears twice and was unmapped a moment ago.
      if (mapped == member_map_.end() || mapped->second != group) continue;
      members.push_back(member.id);
      UnmapLocked(member.id);
    }
  }
  if (delegate_ == nullptr) return;
  for (const auto& member : members) delegate_->CancelInFlight(member, FS_CancelReason_None);
}

// --- operations that reach emitters ---

bool wConnectionPKProcesser::MakeCompetitor(wBaseEmitter* emitter, Competitor& out) {
  QV_webservice::CallbackableEntity* entity = emitter != nullptr ? emitter->Entity() : nullptr;
  if (entity == nullptr || delegate_ == nullptr) return false;
  QV_webservice::CallbackableEntity* clone = entity->Clone();
  if (clone == nullptr) return false;
  clone->AddRef();  // held while the emitter is made; the emitter takes its own reference
  // The clone carries the DIRECT request's id once that request is built: a competitor sharing it
  // would be the same member of the group. Its request makes a new id, which the clone takes.
  clone->request_id = Vek::CStringT<wchar_t>();
  wBaseEmitter* made = nullptr;
  IHttpRequest* request = nullptr;
  const int ok = delegate_->CreateRaceRequest(clone, made, request);
  if (ok != 0 && request != nullptr) clone->request_id = request->GetRequestID();
  clone->Release();
  // The caller gets both an emitter and a request or neither: whichever half was made is given
  // back here, and `out` is left unchanged.
  if (ok == 0 || made == nullptr) {
    delete request;
    return false;
  }
  if (request == nullptr) {
    made->Release();
    return false;
  }
  out = Competitor{made, request};
  return true;
}

// Extras are built first because their number decides whether the direct, THIRD and PROXY requests
// also get QuickExitRequest. Competitors are only collected here; sending waits until the end,
// after the group has been set up.
void wConnectionPKProcesser::BuildRace(wBaseEmitter* emitter, QV_webservice::wConnectionPKEmitter* face,
                                       IHttpRequest* direct) {
  const QV_webservice::RaceInfo& info = face->GetRaceInfo();
  std::vector<Competitor> extras;
  if ((info.flags & QV_webservice::RaceInfo::kExtraUrls) != 0) {
    for (const auto& entry : info.extra_urls) {
      if (entry.url.IsEmpty()) continue;
      Competitor extra;
      if (!MakeCompetitor(emitter, extra)) continue;
      extra.request->QuickExitRequest();
      // The entry's text is used as a host, not as a full address: the competitor keeps the path
      // and query of its own request.
      MoveToHost(extra.request, Narrow(entry.url));
      extra.request->SetDelay(entry.delay);
      extras.push_back(extra);
    }
    if (!extras.empty()) direct->QuickExitRequest();
  }
  Competitor third;
  if ((info.flags & QV_webservice::RaceInfo::kThirdRequest) != 0 && option_provider_ != nullptr) {
    Vek::CStringT<wchar_t> host;
    option_provider_->GetThirdHost(host, 0, 2);
    // The host is tested first, so an empty answer from the provider costs no clone, emitter or
    // request.
    if (!host.IsEmpty() && MakeCompetitor(emitter, third)) {
      MoveToHost(third.request, Narrow(host));
      face->third_id = third.request->GetRequestID();
      face->third_url = Wide(third.request->GetUrl());
      if (!extras.empty()) third.request->QuickExitRequest();
      third.request->SetDelay(kThirdDelayMs);
    }
  }
  Competitor proxy;
  if (MakeCompetitor(emitter, proxy)) {
    if (!extras.empty()) proxy.request->QuickExitRequest();
    face->competitor_id = proxy.request->GetRequestID();
    face->competitor_url = Wide(proxy.request->GetUrl());
    if (RaceFace(proxy.emitter) == nullptr) {
      // Nothing can hold or deliver this copy: it goes with its emitter (and the emitter's entity).
      delete proxy.request;
      proxy.emitter->Release();
    } else {
      // The id is copied now because InitPKInfoForWaitProxy may delete the request, and the
      // emitter must still be found under that id afterwards.
      const Vek::CStringT<wchar_t> proxyId = proxy.request->GetRequestID();
      const bool async = Vek::VekProxyModuleLoader::IsAsyncProxyEnabled();
      // With the proxy module an early resolution answer must find the emitter.
      if (async) delegate_->TrackRequest(proxy.request, proxy.emitter);
      std::vector<IHttpRequest*> extraRequests;
      for (const Competitor& extra : extras) extraRequests.push_back(extra.request);
      // An answer of 0 means the PROXY request is already deleted, so only its emitter remains: it
      // is taken out of the delegate's table if it was entered above, then released. It must not
      // be tracked later, as its request is gone.
      if (InitPKInfoForWaitProxy(direct, proxy.request, third.request, extraRequests) == 0) {
        if (async) (void)delegate_->TakeEmitter(proxyId);
        proxy.emitter->Release();
      } else if (!async) {
        delegate_->TrackRequest(proxy.request, proxy.emitter);
      }
    }
  }
  // A refused send deletes the request and releases the emitter, so neither may be touched after
  // SendRaceRequest. That is why ids, policies and group membership are dealt with above, and why
  // OnEmitted comes before the send.
  if (third.request != nullptr) {
    third.emitter->OnEmitted(third.request);
    delegate_->SendRaceRequest(third.request, third.emitter);
  }
  for (const Competitor& extra : extras) {
    extra.emitter->OnEmitted(extra.request);
    delegate_->SendRaceRequest(extra.request, extra.emitter);
  }
}

int wConnectionPKProcesser::RecordRaceRequest(wBaseEmitter* emitter, IHttpRequest* request) {
  QV_webservice::wConnectionPKEmitter* face = RaceFace(emitter);
  // A request whose emitter has no race face passes through unchanged. The answer is 1 here too,
  // so the result does not tell whether a race was built.
  if (face == nullptr || request == nullptr) return 1;
  BuildRace(emitter, face, request);
  face->direct_id = request->GetRequestID();
  face->direct_url = Wide(request->GetUrl());
  return 1;
}

// An answer of 0 stops the request: it is null, or it has not passed the race and another member
// has won or is still running. Requests outside a race go on with 1.
int wConnectionPKProcesser::CheckRaceRegistration(wBaseEmitter* emitter, IHttpRequest* request) {
  if (request == nullptr) return 0;
  QV_webservice::wConnectionPKEmitter* face = RaceFace(emitter);
  if (face == nullptr) return 1;
  const ConnectionPolicy_s policy = request->GetConnectionInfo();
  if (policy.race == 0) return 1;
  // A request that has passed must skip Decide, because a non-final call is not a mere query: it
  // sets the member to ended, even one that was marked won.
  if (policy.race_passed == 0) {
    Vek::CStringT<wchar_t> groupId;
    std::vector<Vek::CStringT<wchar_t>> others;
    if (Decide(request->GetRequestID(), 0, groupId, others) == 0) {
      face->OnGroupRejected(request);
      return 0;
    }
  }
  if (!request->GetUrl().IsEmpty()) face->SetEffectiveUrl(request->GetUrl());
  face->SetGroupId(policy.second_text);
  return 1;
}

// An answer of 0 means the race has no claim on this outcome: the request is null, is not racing,
// or has no stored callback. With 1 the race has dealt with it, even when the callback was not
// run.
int wConnectionPKProcesser::TakeRaceResult(IHttpRequest* request, int retry) {
  if (request == nullptr) return 0;
  const ConnectionPolicy_s policy = request->GetConnectionInfo();
  if (policy.race == 0) return 0;
  // StartRaceRequest stores the callback under the direct request's id, which members carry in
  // second_text. This lets a winning competitor find the same entry as the direct request would.
  const Vek::CStringT<wchar_t> key = policy.second_text.IsEmpty() ? request->GetRequestID() : policy.second_text;
  std::function<bool(IHttpRequest*, int)> callback;
  {
    Vek::CAutoLock guard(lock_);
    auto found = result_callbacks_.find(key);
    if (found == result_callbacks_.end()) return 0;
    // The callback is copied so that it runs without the lock and may itself call operations that
    // take it.
    callback = found->second;
  }
  if (policy.race_passed == 0) {
    Vek::CStringT<wchar_t> groupId;
    std::vector<Vek::CStringT<wchar_t>> others;
    // Another member has won or is still running, so this outcome is swallowed and the callback
    // stays stored for a later one.
    if (Decide(request->GetRequestID(), 0, groupId, others) == 0) return 1;
  }
  // The entry goes only when the callback takes the outcome. After a false answer it stays, so a
  // later outcome under the same key is offered again.
  if (callback && callback(request, retry)) {
    Vek::CAutoLock guard(lock_);
    result_callbacks_.erase(key);
  }
  return 1;
}

// A check for copies that are still held. Unlike Decide it changes no state, and it looks at every
// member of the group, including the request itself.
int wConnectionPKProcesser::MayProceed(IHttpRequest* request, wBaseEmitter* emitter) {
  if (request == nullptr) return 1;
  {
    Vek::CAutoLock guard(lock_);
    auto found = member_map_.find(request->GetRequestID());
    if (found == member_map_.end()) return 1;
    const auto& members = found->second->members;
    if (std::none_of(members.begin(), members.end(), [](const Member& m) { return m.state == kWon; })) return 1;
  }
  // The emitter hears of the loss here, so a caller that gets 0 should not report it again;
  // OnProxyResolveComplete passes failure code 0 to FailRaceRequest for this reason.
  if (emitter != nullptr && delegate_ != nullptr && delegate_->IsRaceCandidate(request) != 0) {
    emitter->OnRequestFailed(kFailOtherWon, request);
  }
  return 0;
}

// Ends a member without a win and answers 1 only when it is the last to end and nobody won, which
// means its failure stands for the whole group. groupText is filled even when the answer is 0,
// provided the id is in a group.
int wConnectionPKProcesser::FinishRaceMember(IHttpRequest* request, Vek::CStringT<wchar_t>& groupText,
                                             wBaseEmitter* emitter) {
  if (request == nullptr) return 0;
  std::vector<Vek::CStringT<wchar_t>> others;
  if (Decide(request->GetRequestID(), 0, groupText, others) == 0) return 0;
  if (emitter != nullptr) {
    if (QV_webservice::wConnectionPKEmitter* face = RaceFace(emitter)) face->SetGroupId(groupText);
    emitter->OnRequestFailed(kFailEndedNoWin, request);
  }
  return 1;
}

// Takes over the request and deletes it at the end, so the caller must already have removed it
// from the pending manager and must not use it afterwards.
void wConnectionPKProcesser::FailRaceRequest(IHttpRequest* request, int serveNext, int failureCode) {
  if (request == nullptr) return;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  wBaseEmitter* emitter =
      delegate_ != nullptr && delegate_->IsRaceCandidate(request) != 0 ? delegate_->TakeEmitter(id) : nullptr;
  // Code 0 means the failure was already reported, so only the clean-up below runs. Any other code
  // reports it; the value itself is not passed on, as emitters get kFailWhileWaiting.
  if (failureCode != 0) {
    Vek::CStringT<wchar_t> groupText;
    // As the last member to end, the emitter has been given kFailEndedNoWin by FinishRaceMember
    // and now gets kFailWhileWaiting before its callback runs. While others still run, or after a
    // win, it is told but delivers nothing, so one race does not deliver several failures.
    if (FinishRaceMember(request, groupText, emitter) != 0) {
      if (emitter != nullptr) {
        emitter->OnRequestFailed(kFailWhileWaiting, request);
        (void)emitter->DoCallback();
      }
      if (result_delegate_ != nullptr) result_delegate_->OnRaceRequestFailed(request, groupText);
    } else if (emitter != nullptr) {
      emitter->OnRequestFailed(kFailWhileWaiting, request);
    }
  }
  if (emitter != nullptr) {
    // This has to come before the release, which gives up the reference obtained from TakeEmitter.
    if (serveNext != 0 && delegate_ != nullptr) (void)delegate_->ServeNextEmitter(emitter);
    emitter->Release();
  }
  OnRaceMemberDestroyed(id);
  delete request;
}

// --- building and holding a race ---

Vek::CStringT<char> wConnectionPKProcesser::RebuildUrlOnHost(const Vek::CStringT<char>& url,
                                                             const Vek::CStringT<char>& host) {
  Vek::CStringT<char> scheme, oldHost, path, query;
  // The slash and the question mark are added below, so path and query are expected without them:
  // host b, path p and query k=1 give b/p?k=1 behind the scheme. An empty path or query adds no
  // separator.
  if (!QV_webservice::httprequest::ParseUrlComponents(url, scheme, oldHost, path, query)) return url;
  std::string out;
  if (host.Find("https://") < 0) out = "https://";
  out += host.str();
  if (!path.IsEmpty()) out += "/" + path.str();
  if (!query.IsEmpty()) out += "?" + query.str();
  return Vek::CStringT<char>(out);
}

void wConnectionPKProcesser::MoveToHost(IHttpRequest* request, const Vek::CStringT<char>& host) {
  if (request == nullptr) return;
  const Vek::CStringT<char> url = RebuildUrlOnHost(request->GetUrl(), host);
  request->SetUrl(url);
  // The old cookie and key are cleared before the lookup, so when there is no provider or no key
  // for the new address the request goes out with none instead of keeping the first host's.
  request->RemoveCookie(Vek::CStringT<wchar_t>(L"QX-SESS-KEY"));
  request->SetSessionKey(Vek::CStringT<char>());
  Vek::CSensitiveStringT<char> key;
  Vek::CSensitiveStringT<char> cookie;
  if (session_keys_ != nullptr && session_keys_->GetHeaderValue(key, cookie, url)) {
    (void)request->AddCookie(Vek::CStringT<wchar_t>(L"QX-SESS-KEY"), cookie);
    request->SetSessionKey(Vek::CStringT<char>(key.view()));
  }
}

int wConnectionPKProcesser::InitPKInfoForWaitProxy(IHttpRequest* direct, IHttpRequest* proxy, IHttpRequest* third,
                                                   const std::vector<IHttpRequest*>& extras) {
  // With either one missing nothing is set up and nothing is deleted, so the answer is 1: the
  // caller still owns what it passed.
  if (direct == nullptr || proxy == nullptr) return 1;
  const int disableDirectRace = option_provider_ != nullptr ? option_provider_->GetDisableDirectRace() : 0;
  if (!extras.empty()) {
    for (IHttpRequest* r : {direct, proxy, third}) {
      if (r != nullptr) r->QuickExitRequest();
    }
    for (IHttpRequest* r : extras) r->QuickExitRequest();
  }
  const Vek::CStringT<wchar_t> directId = direct->GetRequestID();
  const Vek::CStringT<wchar_t> proxyId = proxy->GetRequestID();
  LogRaceInit(direct, proxyId, "DIRECT", "PROXY");
  LogRaceInit(proxy, directId, "PROXY", "DIRECT");

  // With direct racing disabled and no other competitor there is nothing to race. The direct
  // request keeps its ordinary policy and no group is made.
  if (disableDirectRace != 0 && third == nullptr && extras.empty()) {
    delete proxy;
    return 0;
  }

  // The template shared by the members: race_check leads them back to this processor for the
  // verdict, and second_text names the group.
  ConnectionPolicy_s policy;
  policy.race = 1;
  policy.race_check = this;
  policy.second_text = directId;
  direct->SetAsNeedFreshConnection();
  proxy->SetAsNeedFreshConnection();
  SetRacePolicy(proxy, policy, 0);
  int directFirst = 0;
  int delayMs = 0;
  ReadRaceSettings(directFirst, delayMs);
  // The delay counts only together with direct-first: with the preference on and 300 configured
  // the PROXY copy waits 300 ms, with it off the 300 is ignored.
  if (directFirst != 0 && delayMs > 0) proxy->SetDelay(delayMs);
  SetRacePolicy(direct, policy, 1);
  MarkRaceParticipant(direct);
  MarkRaceParticipant(proxy);
  std::vector<IHttpRequest*> competitors = extras;
  if (third != nullptr) competitors.insert(competitors.begin(), third);
  for (IHttpRequest* r : competitors) {
    r->SetAsNeedFreshConnection();
    SetRacePolicy(r, policy, 0);
    MarkRaceParticipant(r);
  }

  std::vector<Vek::CStringT<wchar_t>> members{directId};
  // Holding the copy needs the result delegate for the group text and the pending manager for the
  // parking. Without them, or with direct racing disabled, the direct request's proxy_policy goes
  // back from 1 to 0 and the group is registered without the PROXY id.
  if (disableDirectRace != 0 || result_delegate_ == nullptr || pending_ == nullptr) {
    // The PROXY copy cannot be held: the race goes on without it.
    for (IHttpRequest* r : competitors) SetRacePolicy(r, r->GetConnectionInfo(), 0);
    SetRacePolicy(direct, direct->GetConnectionInfo(), 0);
    VorlProxy::ProxyProvider::GetInstance().InitPreDetectHosts({direct->GetUrl()});
    for (IHttpRequest* r : competitors) members.push_back(r->GetRequestID());
    RegisterGroup(directId, members);
    delete proxy;
    return 0;
  }

  const bool async = Vek::VekProxyModuleLoader::IsAsyncProxyEnabled();
  Vek::CStringT<wchar_t> groupText;
  result_delegate_->GetGroupText(groupText);
  VorlProxy::ProxyProvider::GetInstance().InitPreDetectHosts({proxy->GetUrl()});
  members.push_back(proxyId);
  for (IHttpRequest* r : competitors) members.push_back(r->GetRequestID());
  // The group is registered before the copy is parked and before any competitor is sent. An id
  // that is not yet in the table would be told to go on by Decide and MayProceed.
  RegisterGroup(directId, members);
  if (pending_->AddPendingRequest(proxy, async ? kPendingAsyncResolve : kPendingWaitProxy, 0, groupText) == 0) {
    WLOG(2, "PkHoldFail1", << "the PROXY copy could not be held; the race goes on without it");
    // The id was registered a moment ago, so it has to be unmapped before the request is deleted.
    OnRaceMemberDestroyed(proxyId);
    delete proxy;
    return 0;
  }
  // Parking comes first because the answer is matched by taking the request out of the pending
  // manager. This call may also fail and delete the copy at once, so proxy must not be used after
  // it.
  if (async) StartAsyncProxyResolve(proxy);
  if (delegate_ != nullptr) delegate_->RequestRedetectAfterPass(1);
  return 1;
}

// False means that nothing was built or changed. On true the competitors have been handed to the
// delegate, but the direct request itself is not sent here.
bool wConnectionPKProcesser::StartRaceRequest(wRaceRequestParams& params) {
  IHttpRequest* direct = params.direct;
  if (direct == nullptr || result_delegate_ == nullptr || !result_delegate_->MayStartRace(direct)) return false;
  const Vek::CStringT<char> directUrl = direct->GetUrl();
  IHttpRequest* third = nullptr;
  IHttpRequest* proxy = nullptr;
  std::vector<IHttpRequest*> extras;
  if ((params.flags & wRaceRequestParams::kThird) != 0 && option_provider_ != nullptr && params.creator) {
    Vek::CStringT<wchar_t> host;
    option_provider_->GetThirdHost(host, params.optionValue, 2);
    if (!host.IsEmpty()) {
      const Vek::CStringT<char> narrowHost(Vek::WideToUtf8(host.view()));
      third = params.creator(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(RebuildUrlOnHost(directUrl, narrowHost).view())));
      if (third != nullptr) {
        // The creator already got an address on the new host; this second step is for the session
        // key and cookie, which must match that host.
        MoveToHost(third, narrowHost);
        third->SetDelay(kThirdDelayMs);
      }
    }
  }
  if ((params.flags & wRaceRequestParams::kProxyCopy) != 0 && params.creator) proxy = params.creator(params.proxyUrl);
  if ((params.flags & wRaceRequestParams::kExtraUrls) != 0 && params.creator) {
    for (const auto& entry : params.extraUrls) {
      if (entry.url.IsEmpty()) continue;
      // Here the entry is a complete address given to the creator as it stands, unlike in
      // BuildRace, where the entry replaces only the host.
      IHttpRequest* extra = params.creator(entry.url);
      if (extra == nullptr) continue;
      extra->SetDelay(entry.delayMs);
      extras.push_back(extra);
    }
  }
  if (proxy != nullptr) {
    // The result is not needed: whether the copy was parked or deleted, the callback is stored
    // under the direct request's id. proxy must not be used after this call, and the lock is taken
    // only afterwards because the call locks for itself.
    InitPKInfoForWaitProxy(direct, proxy, third, extras);
    Vek::CAutoLock guard(lock_);
    result_callbacks_[direct->GetRequestID()] = params.resultCallback;
  }
  // Competitors are sent once the race is set up, so their first decision finds the group.
  if (delegate_ != nullptr) {
    if (third != nullptr) delegate_->SendRequest(third);
    for (IHttpRequest* extra : extras) delegate_->SendRequest(extra);
  }
  return true;
}

// --- asynchronous resolution of a held copy ---

void wConnectionPKProcesser::StartAsyncProxyResolve(IHttpRequest* request) {
  QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider();
  if (service == nullptr || request == nullptr) {
    // The copy has to leave the pending manager before FailRaceRequest deletes it, or the manager
    // would keep a dangling pointer.
    if (pending_ != nullptr && request != nullptr) {
      (void)pending_->TakePendingRequest(request->GetRequestID(), kPendingAsyncResolve);
    }
    FailRaceRequest(request, 1, kNoResolveService);
    return;
  }
  const std::string id = Vek::WideToUtf8(request->GetRequestID().view());
  // The request's id goes along as the resolution key, so the answer and CancelResolve can both be
  // matched to the parked copy. The weak token is tested inside the posted task: if the processor
  // is gone by then, the answer is dropped.
  service->ResolveProxyAsync(
      request->GetUrl().str(), "GET",
      [this, alive = std::weak_ptr<int>(alive_)](const std::string& key, const QXProxy::qxProxyInfo& info, int code) {
        // The answer comes on the service's thread: only the main runner may touch the processor.
        if (!PostToMain("OnProxyResolveComplete", [this, alive, key, info, code] {
              if (alive.lock()) OnProxyResolveComplete(key, info, code);
            })) {
          WLOG(2, "PkResolvPst", << "a proxy resolution answer could not reach the main runner");
        }
      },
      id);
}

void wConnectionPKProcesser::OnProxyResolveComplete(const std::string& id, const QXProxy::qxProxyInfo& answer,
                                                    int errorCode) {
  if (!OnMainRunner()) {
    if (!PostToMain("OnProxyResolveComplete", [this, alive = std::weak_ptr<int>(alive_), id, answer, errorCode] {
          if (alive.lock()) OnProxyResolveComplete(id, answer, errorCode);
        })) {
      WLOG(2, "PkResolvPs2", << "a proxy resolution answer could not reach the main runner");
    }
    return;
  }
  if (pending_ == nullptr) return;
  IHttpRequest* request =
      pending_->TakePendingRequest(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id)), kPendingAsyncResolve);
  // Nothing under this id means the copy was already cancelled or answered, so a late or repeated
  // answer ends here.
  if (request == nullptr) return;
  const bool candidate = delegate_ != nullptr && delegate_->IsRaceCandidate(request) != 0;
  wBaseEmitter* emitter = nullptr;
  if (candidate) (void)delegate_->FindEmitter(request->GetRequestID(), emitter);
  if (MayProceed(request, emitter) == 0) {
    FailRaceRequest(request, 0, 0);
    return;
  }
  // Only an error-free answer with at least two entries lets the copy go out. No error with one
  // entry or none ends below with kNoResolveService, while an error code of 12 would be passed on
  // as 12.
  if (errorCode == 0 && answer.proxies.size() > 1) {
    if (delegate_ == nullptr) {
      FailRaceRequest(request, 1, kNoResolveService);
      return;
    }
    // The id is copied before the send, since a refusal deletes the request. For the same reason
    // the clean-up after a refusal is done by id here and not through FailRaceRequest.
    const Vek::CStringT<wchar_t> id = request->GetRequestID();
    if (delegate_->SendRequest(request) != 0) return;  // refused: the client deleted the request
    OnRaceMemberDestroyed(id);
    if (candidate) {
      if (wBaseEmitter* taken = delegate_->TakeEmitter(id)) {
        (void)delegate_->ServeNextEmitter(taken);
        taken->Release();
      }
    }
    return;
  }
  FailRaceRequest(request, 1, errorCode != 0 ? errorCode : kNoResolveService);
}

// Reached from OnPKResult, possibly on a worker thread, so the ids are copied into a task for the
// main runner, where the pending manager and the emitters may be touched.
void wConnectionPKProcesser::CancelAsyncProxyResolveForPK(const std::vector<Vek::CStringT<wchar_t>>& ids) {
  if (!OnMainRunner()) {
    if (!PostToMain("CancelAsyncProxyResolveForPK", [this, alive = std::weak_ptr<int>(alive_), ids] {
          if (alive.lock()) CancelAsyncProxyResolveForPK(ids);
        })) {
      WLOG(2, "PkCancelPst", << "cancelling held race copies could not reach the main runner");
    }
    return;
  }
  if (pending_ == nullptr) return;
  QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider();
  for (const auto& id : ids) {
    IHttpRequest* request = pending_->TakePendingRequest(id, kPendingAsyncResolve);
    // Only copies parked for asynchronous resolution are found; ids of members already sent, or
    // already gone, are passed over.
    if (request == nullptr) continue;
    if (service != nullptr) service->CancelResolve(Vek::WideToUtf8(id.view()));
    wBaseEmitter* emitter = nullptr;
    const bool candidate = delegate_ != nullptr && delegate_->IsRaceCandidate(request) != 0;
    // The emitter is looked up but stays registered, so that MayProceed can tell it that another
    // member won. Its answer is ignored because the copy is dropped either way.
    if (candidate) (void)delegate_->FindEmitter(id, emitter);
    (void)MayProceed(request, emitter);
    if (candidate) {
      if (wBaseEmitter* taken = delegate_->TakeEmitter(id)) taken->Release();
    }
    // The request was taken out of the pending manager above, so it is owned here: it leaves its
    // group first and is then deleted.
    OnRaceMemberDestroyed(id);
    delete request;
  }
}
