// Master/slave request groups: requests that race for one answer share a group whose key is the
// master request's id. `wMasterSlaveMgr` is the process-wide register of the groups and of the
// state of each member, so that the completion of one member can be told to the others and a
// cancelled slave is not delivered on its own.
//
// Threads: every operation takes the manager's lock for its whole run; any thread may call.
#pragma once

#include <map>
#include <memory>

#include "veklib/critical.h"
#include "veklib/cstring.h"

namespace QV_webservice::httprequest {

class IHttpRequest;

// The group information a request carries (shared by the members of one group).
struct _wRequestMasterSlaveInfo {
  Vek::CStringT<wchar_t> key;  // the group key: the master request's id
  int state = 0;               // the state the request was given with the key
};

class wMasterSlaveMgr {
 public:
  // States of a member.
  static constexpr int kMemberRegistered = 0;  // joined its group
  static constexpr int kMemberFinished = 4;    // completed by the client
  // The code of every status record SetRequestFinished answers.
  static constexpr int kStatusCodeFinished = 2;

  struct MemberRecord {
    int word = 0;
    int state = kMemberRegistered;
    Vek::CStringT<wchar_t> request_id;
  };
  // What SetRequestFinished answers: the code, the rest 0.
  struct StatusRecord {
    int code = kStatusCodeFinished;
    int reserved[3] = {0, 0, 0};
  };

  virtual ~wMasterSlaveMgr() = default;

  static wMasterSlaveMgr& GetInstance();

  // Registers a request that carries group information; a member already present keeps its record.
  void AddRequest(IHttpRequest* request);
  // Forgets the request; a group left empty is removed. The request's destructor calls it.
  void RemoveRequest(IHttpRequest* request);
  // Marks the member finished (a key without a group is left alone). The caller owns the record.
  std::unique_ptr<StatusRecord> SetRequestFinished(const Vek::CStringT<wchar_t>& key,
                                                   const Vek::CStringT<wchar_t>& requestId);

  // For tests and diagnostics: the member's state, -1 when it is not registered; whether a group exists.
  int MemberState(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& requestId);
  bool HasGroup(const Vek::CStringT<wchar_t>& key);

 private:
  std::map<Vek::CStringT<wchar_t>, std::map<Vek::CStringT<wchar_t>, MemberRecord>> groups_;
  Vek::CCritical lock_;
};

// True when the request belongs to a group whose master is another request.
bool IsSlaveOfGroup(IHttpRequest* request);

}  // namespace QV_webservice::httprequest
