// The direct-versus-proxy race. A request marked for racing is sent together with competitor
// copies of itself (a PROXY copy that may wait for proxy detection, a THIRD request to another
// host, requests to extra URLs); they form a group, the first member whose request headers go out
// wins, and the others are cancelled.
//
// `OnPKResult` runs on request worker threads; every other operation runs on the host's main
// thread. The group table is guarded by one lock; delegate calls and cancellations happen after it
// is released. A group leaves the table when `CancelRaceGroup` runs for it or when its last
// member request is destroyed (`OnRaceMemberDestroyed`).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vekbiz/proxy_module.h"
#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "wNet/client/connection_pk_delegate.h"
#include "wNet/request/connection_pk_sink.h"
#include "wNet/wnet_export.h"

namespace QV_webservice {
class CVorlPendingRequestMgr;
}
namespace wNet {
class SessionKeyProvider;
}

// A request of a race, as StartRaceRequest builds it.
struct wRaceRequestParams {
  // One extra-URL competitor: its delay in milliseconds and its URL.
  struct ExtraUrl {
    int32_t delayMs = 0;
    Vek::CStringT<wchar_t> url;
  };
  // Flag bits of `flags` here.
  static constexpr uint32_t kExtraUrls = 1;
  static constexpr uint32_t kThird = 2;
  static constexpr uint32_t kProxyCopy = 4;

  QV_webservice::httprequest::IHttpRequest* direct = nullptr;
  // Makes a request for a URL text (null when it cannot).
  std::function<QV_webservice::httprequest::IHttpRequest*(const Vek::CStringT<wchar_t>&)> creator;
  // Told the race's outcome (request, retry); true when it took the outcome.
  std::function<bool(QV_webservice::httprequest::IHttpRequest*, int)> resultCallback;
  std::vector<ExtraUrl> extraUrls;
  Vek::CStringT<wchar_t> proxyUrl;
  int32_t optionValue = 0;  // handed to the race option provider
  uint32_t flags = 0;
};

class WNET_EXPORT wConnectionPKProcesser final : public QV_webservice::httprequest::IConnectionPKSink {
 public:
  // Member states.
  enum MemberState : int32_t {
    kRunning = 0,  // still racing
    kEnded = 1,    // ended without winning
    kWon = 2,      // its headers went out first
  };
  // Failure codes the race gives emitters (OnRequestFailed).
  static constexpr int kFailOtherWon = 8;       // another member already won
  static constexpr int kFailEndedNoWin = 9;     // the member ended without winning
  static constexpr int kFailWhileWaiting = 10;  // failed while waiting for proxy detection
  // Delay of the THIRD request, milliseconds.
  static constexpr int kThirdDelayMs = 1500;
  // Pending reasons of a held PROXY copy: waiting for proxy detection, or for asynchronous
  // resolution by the proxy module.
  static constexpr int kPendingWaitProxy = 6;
  static constexpr int kPendingAsyncResolve = 9;
  // Cancel reason given for the members of a race another member won.
  static constexpr int kCancelLost = 0;
  // Cancel reason of CancelRequests.
  static constexpr int kCancelAsked = 6;
  // User setting: whether the direct request won the last race.
  static constexpr int kDirectFirstUserSetting = 52;
  // Policies: try the direct request first; the PROXY copy's delay.
  static constexpr int kDirectFirstPolicy = 50;
  static constexpr int kProxyDelayPolicy = 51;

  wConnectionPKProcesser();
  ~wConnectionPKProcesser() override;

  // Given once the client is built.
  void SetDelegate(wConnectionPKDelegate* delegate);
  void SetPendingManager(QV_webservice::CVorlPendingRequestMgr* pending);
  void SetRaceOptionProvider(wNet::IRaceOptionProvider* provider);
  void SetResultDelegate(wNet::IRaceResultDelegate* delegate);
  // The session-key source for competitors rebuilt on another host (the client's; may be null).
  void SetSessionKeyProvider(wNet::SessionKeyProvider* provider);
  // The client read the two race settings at start-up.
  void SetSettings(int directFirst, int proxyDelayMs);

  // IConnectionPKSink: 1 when the member may go on (it won, or it races in no group).
  int OnPKResult(const Vek::CStringT<wchar_t>& id, int cancelOthers) override;
  void CancelRequests(const std::vector<Vek::CStringT<wchar_t>>& ids) override;

  int RecordRaceRequest(QV_webservice::wBaseEmitter* emitter, QV_webservice::httprequest::IHttpRequest* request);
  int CheckRaceRegistration(QV_webservice::wBaseEmitter* emitter, QV_webservice::httprequest::IHttpRequest* request);
  int TakeRaceResult(QV_webservice::httprequest::IHttpRequest* request, int retry);
  int MayProceed(QV_webservice::httprequest::IHttpRequest* request, QV_webservice::wBaseEmitter* emitter);
  int FinishRaceMember(QV_webservice::httprequest::IHttpRequest* request, Vek::CStringT<wchar_t>& groupText,
                       QV_webservice::wBaseEmitter* emitter);
  void FailRaceRequest(QV_webservice::httprequest::IHttpRequest* request, int serveNext, int failureCode);
  void CancelRaceGroup(const Vek::CStringT<wchar_t>& id);
  bool StartRaceRequest(wRaceRequestParams& params);
  void StartAsyncProxyResolve(QV_webservice::httprequest::IHttpRequest* request);
  void OnProxyResolveComplete(const std::string& id, const QXProxy::qxProxyInfo& answer, int errorCode);
  void CancelAsyncProxyResolveForPK(const std::vector<Vek::CStringT<wchar_t>>& ids);
  // A member request is being destroyed: it leaves its group, and the group leaves the table with
  // its last member.
  void OnRaceMemberDestroyed(const Vek::CStringT<wchar_t>& id);

  // The group table's decision for `id`: 1 go on, 0 another member won. `final` marks the member
  // won (else ended). Outs: its group id and the other members' ids.
  int Decide(const Vek::CStringT<wchar_t>& id, int final, Vek::CStringT<wchar_t>& groupId,
             std::vector<Vek::CStringT<wchar_t>>& others);
  // Sets up the race of DIRECT, PROXY, an optional THIRD and the extras: policies, event-log entries,
  // the group, and the PROXY copy held (parked) or deleted. 0 when the PROXY copy was deleted.
  int InitPKInfoForWaitProxy(QV_webservice::httprequest::IHttpRequest* direct,
                             QV_webservice::httprequest::IHttpRequest* proxy,
                             QV_webservice::httprequest::IHttpRequest* third,
                             const std::vector<QV_webservice::httprequest::IHttpRequest*>& extras);
  // Enters a group under `groupId` with `members` (all running); ids already in a group stay there.
  void RegisterGroup(const Vek::CStringT<wchar_t>& groupId, const std::vector<Vek::CStringT<wchar_t>>& members);
  // Groups in the table now (for diagnostics).
  size_t GroupCount();

  // `url` rebuilt on `host` ("https://" put in front unless `host` has it), keeping path and
  // query; `url` itself when it cannot be split.
  static Vek::CStringT<char> RebuildUrlOnHost(const Vek::CStringT<char>& url, const Vek::CStringT<char>& host);
  // Moves a competitor to `host`: the rebuilt URL, and the session-key cookie only when the key
  // source gives one for the rebuilt URL (a key made for the first host never goes elsewhere).
  void MoveToHost(QV_webservice::httprequest::IHttpRequest* request, const Vek::CStringT<char>& host);

 private:
  struct Member {
    Vek::CStringT<wchar_t> id;
    MemberState state = kRunning;
  };
  struct Group {
    Vek::CStringT<wchar_t> id;
    std::vector<Member> members;
    size_t mapped = 0;  // members still in the member map
  };
  // Removes `id` from the member map; its group leaves the list with its last mapped member.
  void UnmapLocked(const Vek::CStringT<wchar_t>& id);
  void ReadRaceSettings(int& directFirst, int& delayMs);

  Vek::CCritical lock_;
  std::map<Vek::CStringT<wchar_t>, std::shared_ptr<Group>> member_map_;
  std::list<std::shared_ptr<Group>> groups_;

  wConnectionPKDelegate* delegate_ = nullptr;
  QV_webservice::CVorlPendingRequestMgr* pending_ = nullptr;
  int settings_loaded_ = 0;
  int direct_first_ = 0;
  int proxy_delay_ms_ = 0;
  std::map<Vek::CStringT<wchar_t>, std::function<bool(QV_webservice::httprequest::IHttpRequest*, int)>> result_callbacks_;
  wNet::IRaceOptionProvider* option_provider_ = nullptr;
  wNet::IRaceResultDelegate* result_delegate_ = nullptr;
  wNet::SessionKeyProvider* session_keys_ = nullptr;
};
