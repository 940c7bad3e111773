// The faces through which the direct-versus-proxy race drives the request client and asks the
// host: `wConnectionPKDelegate` (implemented by the client), the race option provider and the
// race's part of the result delegate (host objects handed over by the client).
//
// Main thread only, like the client.
#pragma once

#include "veklib/cstring.h"

namespace QV_webservice {
class wBaseEmitter;
class CallbackableEntity;
namespace httprequest {
class IHttpRequest;
}
}  // namespace QV_webservice

// Slot order is the interface.
class wConnectionPKDelegate {
 public:
  virtual ~wConnectionPKDelegate() = default;
  // An emitter and its request for a cloned entity; 1 with both outs, 0 without an emitter.
  virtual int CreateRaceRequest(QV_webservice::CallbackableEntity* entity, QV_webservice::wBaseEmitter*& emitter,
                                QV_webservice::httprequest::IHttpRequest*& request) = 0;
  // Sends a competitor: 1 accepted; 0 refused (the request is deleted, the emitter released).
  virtual int SendRaceRequest(QV_webservice::httprequest::IHttpRequest* request,
                              QV_webservice::wBaseEmitter* emitter) = 0;
  // 1 accepted; 0 refused (the request is deleted).
  virtual int SendRequest(QV_webservice::httprequest::IHttpRequest* request) = 0;
  // Registers the emitter under the request's id; 0 when either is null.
  virtual int TrackRequest(QV_webservice::httprequest::IHttpRequest* request, QV_webservice::wBaseEmitter* emitter) = 0;
  virtual int IsRaceCandidate(QV_webservice::httprequest::IHttpRequest* request) = 0;
  virtual void RequestRedetectAfterPass(int flag) = 0;
  virtual void CancelRaceRequest(const Vek::CStringT<wchar_t>& id, int reason, int throughClient) = 0;
  virtual void CancelInFlight(const Vek::CStringT<wchar_t>& id, int reason) = 0;
  virtual int FindEmitter(const Vek::CStringT<wchar_t>& id, QV_webservice::wBaseEmitter*& emitter) = 0;
  virtual int FindInFlightRequest(const Vek::CStringT<wchar_t>& id, QV_webservice::httprequest::IHttpRequest*& request) = 0;
  // Removes and answers the emitter registered under the id, or null.
  virtual QV_webservice::wBaseEmitter* TakeEmitter(const Vek::CStringT<wchar_t>& id) = 0;
  virtual int ServeNextEmitter(QV_webservice::wBaseEmitter* emitter) = 0;
};

namespace wNet {

// The host's race options (given to the client with SetPKOption); may be absent.
class IRaceOptionProvider {
 public:
  virtual ~IRaceOptionProvider() = default;
  // Operation 1: the host name of the THIRD request (`which` is 2 on every call here).
  virtual void GetThirdHost(Vek::CStringT<wchar_t>& host, int value, int which) = 0;
  // Operation 2: non-zero when the host disabled racing the direct request.
  virtual int GetDisableDirectRace() = 0;
};

// What the race asks of the client's result delegate; may be absent.
class IRaceResultDelegate {
 public:
  virtual ~IRaceResultDelegate() = default;
  // Operation 1: the client's group text under which held copies are parked.
  virtual void GetGroupText(Vek::CStringT<wchar_t>& text) = 0;
  // Operation 2: a race request failed.
  virtual void OnRaceRequestFailed(QV_webservice::httprequest::IHttpRequest* request,
                                   const Vek::CStringT<wchar_t>& failure) = 0;
  // Operation 3: whether StartRaceRequest may start a race for the request.
  virtual bool MayStartRace(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

}  // namespace wNet
