/*
 * Keeps a two-level map from group key to member id to member record, all guarded by one lock. A
 * request enters through AddRequest, is marked by SetRequestFinished and leaves through
 * RemoveRequest; one without group information never gets in. A group exists only while it has a
 * member, which is what HasGroup relies on.
 */
#include "wNet/request/master_slave_mgr.h"

#include "wNet/request/http_request.h"

namespace QV_webservice::httprequest {

wMasterSlaveMgr& wMasterSlaveMgr::GetInstance() {
  static wMasterSlaveMgr instance;
  return instance;
}

void wMasterSlaveMgr::AddRequest(IHttpRequest* request) {
  if (request == nullptr) return;
  const _wRequestMasterSlaveInfo* info = request->CurlRequest().GetMasterSlaveInfo();
  if (info == nullptr) return;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  Vek::CAutoLock guard(lock_);
  // The index creates the group for its first member. Adding a finished member again leaves its
  // state at 4, because try_emplace does not overwrite.
  groups_[info->key].try_emplace(id, MemberRecord{0, kMemberRegistered, id});
}

void wMasterSlaveMgr::RemoveRequest(IHttpRequest* request) {
  if (request == nullptr) return;
  const _wRequestMasterSlaveInfo* info = request->CurlRequest().GetMasterSlaveInfo();
  if (info == nullptr) return;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  Vek::CAutoLock guard(lock_);
  auto group = groups_.find(info->key);
  if (group == groups_.end()) return;
  group->second.erase(id);
  if (group->second.empty()) groups_.erase(group);
}

// The record is the same whether or not the member was found; MemberState tells the difference.
std::unique_ptr<wMasterSlaveMgr::StatusRecord> wMasterSlaveMgr::SetRequestFinished(
    const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& requestId) {
  auto status = std::make_unique<StatusRecord>();
  Vek::CAutoLock guard(lock_);
  // A key without a group gets no empty group: nothing would ever remove it.
  auto group = groups_.find(key);
  if (group == groups_.end()) return status;
  auto member = group->second.find(requestId);
  if (member != group->second.end()) member->second.state = kMemberFinished;
  return status;
}

int wMasterSlaveMgr::MemberState(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& requestId) {
  Vek::CAutoLock guard(lock_);
  auto group = groups_.find(key);
  if (group == groups_.end()) return -1;
  auto member = group->second.find(requestId);
  return member == group->second.end() ? -1 : member->second.state;
}

bool wMasterSlaveMgr::HasGroup(const Vek::CStringT<wchar_t>& key) {
  Vek::CAutoLock guard(lock_);
  return groups_.count(key) != 0;
}

// Judged from the request alone, without the register or its lock, so the answer does not depend
// on AddRequest having run. The master's own id equals the key, which gives false. `request` must
// not be null.
bool IsSlaveOfGroup(IHttpRequest* request) {
  const _wRequestMasterSlaveInfo* info = request->CurlRequest().GetMasterSlaveInfo();
  return info != nullptr && info->key != request->GetRequestID();
}

}  // namespace QV_webservice::httprequest
