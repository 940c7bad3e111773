// `wConnectionPKDelegate`: the face through which the direct-versus-proxy race drives the request
// client (builds, sends, tracks and cancels race requests, finds their emitters).
//
// Threads: the host's main thread only.
#pragma once

#include "veklib/cstring.h"
#include "wNet/request/request_types.h"

namespace QV_webservice {
class CallbackableEntity;
class wBaseEmitter;
namespace httprequest {
class IHttpRequest;
}
}  // namespace QV_webservice

class wConnectionPKDelegate {
 public:
  virtual ~wConnectionPKDelegate() = default;
  // An emitter and its request for the entity; 1 with both outs set, 0 without an emitter.
  virtual int CreateRaceRequest(QV_webservice::CallbackableEntity* entity, QV_webservice::wBaseEmitter*& emitter,
                                QV_webservice::httprequest::IHttpRequest*& request) = 0;
  // 1 when the runner took the request (its emitter is then registered under its id).
  virtual int SendRaceRequest(QV_webservice::httprequest::IHttpRequest* request,
                              QV_webservice::wBaseEmitter* emitter) = 0;
  virtual int SendRequest(QV_webservice::httprequest::IHttpRequest* request) = 0;
  virtual int TrackRequest(QV_webservice::httprequest::IHttpRequest* request,
                           QV_webservice::wBaseEmitter* emitter) = 0;
  // 1 when the request's owner value marks it as a race request.
  virtual int IsRaceCandidate(QV_webservice::httprequest::IHttpRequest* request) = 0;
  virtual void RequestRedetectAfterPass(int flag) = 0;
  virtual void CancelRaceRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int throughClient) = 0;
  virtual void CancelInFlight(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) = 0;
  virtual int FindEmitter(const Vek::CStringT<wchar_t>& id, QV_webservice::wBaseEmitter*& emitter) = 0;
  virtual int FindInFlightRequest(const Vek::CStringT<wchar_t>& id,
                                  QV_webservice::httprequest::IHttpRequest*& request) = 0;
  // Removes and answers the emitter registered under the id, or null.
  virtual QV_webservice::wBaseEmitter* TakeEmitter(const Vek::CStringT<wchar_t>& id) = 0;
  // Serves the next emitter of the emitter's chain; 0 when there is none.
  virtual int ServeNextEmitter(QV_webservice::wBaseEmitter* emitter) = 0;
};
