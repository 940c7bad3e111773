// What the race tests stand in for: the client's side of the race (records what the race asks and
// owns the requests it is asked to send), the host's result delegate, and request objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wNet/client/connection_pk_delegate.h"
#include "wNet/request/http_request.h"

namespace race_test {

using Ids = std::vector<Vek::CStringT<wchar_t>>;
using QV_webservice::httprequest::IHttpRequest;

class RecordingDelegate : public wConnectionPKDelegate {
 public:
  int CreateRaceRequest(QV_webservice::CallbackableEntity*, QV_webservice::wBaseEmitter*&, IHttpRequest*&) override {
    return 0;
  }
  int SendRaceRequest(IHttpRequest*, QV_webservice::wBaseEmitter*) override { return 0; }
  int SendRequest(IHttpRequest* request) override {
    sent.emplace_back(request);
    return 1;
  }
  int TrackRequest(IHttpRequest*, QV_webservice::wBaseEmitter*) override { return 0; }
  int IsRaceCandidate(IHttpRequest*) override { return 0; }
  void RequestRedetectAfterPass(int flag) override { redetect = flag; }
  void CancelRaceRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int) override {
    cancelled.push_back(id);
    reasons.push_back(reason);
  }
  void CancelInFlight(const Vek::CStringT<wchar_t>& id, FS_CancelReason) override { inFlightCancelled.push_back(id); }
  int FindEmitter(const Vek::CStringT<wchar_t>&, QV_webservice::wBaseEmitter*&) override { return 0; }
  int FindInFlightRequest(const Vek::CStringT<wchar_t>&, IHttpRequest*&) override { return 0; }
  QV_webservice::wBaseEmitter* TakeEmitter(const Vek::CStringT<wchar_t>&) override { return nullptr; }
  int ServeNextEmitter(QV_webservice::wBaseEmitter*) override { return 0; }

  std::vector<std::unique_ptr<IHttpRequest>> sent;
  Ids cancelled;
  std::vector<int> reasons;
  Ids inFlightCancelled;
  int redetect = 0;
};

// A GET request object for `url` under the request id `id` (the caller owns it).
inline IHttpRequest* NewRequest(const std::string& url, const wchar_t* id) {
  QV_webservice::httprequest::HttpRequestCreateParam_s param(7, url);
  auto* request = new QV_webservice::httprequest::CHttpRequest(param);
  request->SetRequestID(id);
  return request;
}

class RecordingResults : public wNet::IRaceResultDelegate {
 public:
  void GetGroupText(Vek::CStringT<wchar_t>& text) override { text = L"group-text"; }
  void OnRaceRequestFailed(IHttpRequest*, const Vek::CStringT<wchar_t>& failure) override { failures.push_back(failure); }
  bool MayStartRace(IHttpRequest*) override { return allow; }
  Ids failures;
  bool allow = true;
};

}  // namespace race_test
