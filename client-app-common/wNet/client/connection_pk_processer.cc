#include "wNet/client/connection_pk_processer.h"

#include <algorithm>

#include "wNet/request/http_request.h"
#include "wNet/request/url_helpers.h"

using QV_webservice::wBaseEmitter;
using QV_webservice::httprequest::IHttpRequest;

wConnectionPKProcesser::wConnectionPKProcesser() = default;
wConnectionPKProcesser::~wConnectionPKProcesser() = default;

void wConnectionPKProcesser::SetDelegate(wConnectionPKDelegate* delegate) { delegate_ = delegate; }
void wConnectionPKProcesser::SetPendingManager(QV_webservice::httprequest::PendingRequestMgr* pending) {
  pending_ = pending;
}
void wConnectionPKProcesser::SetRaceOptionProvider(wNet::IRaceOptionProvider* provider) {
  option_provider_ = provider;
}
void wConnectionPKProcesser::SetResultDelegate(wNet::IRaceResultDelegate* delegate) { result_delegate_ = delegate; }
void wConnectionPKProcesser::SetSettings(int directFirst, int proxyDelayMs) {
  direct_first_ = directFirst;
  proxy_delay_ms_ = proxyDelayMs;
  settings_loaded_ = 1;
}

int wConnectionPKProcesser::Decide(const Vek::CStringT<wchar_t>& id, int final, Vek::CStringT<wchar_t>& groupId,
                                   std::vector<Vek::CStringT<wchar_t>>& others) {
  (void)id;
  (void)final;
  (void)groupId;
  (void)others;
  return 1;
}

void wConnectionPKProcesser::RegisterGroup(const Vek::CStringT<wchar_t>& groupId,
                                           const std::vector<Vek::CStringT<wchar_t>>& members) {
  (void)groupId;
  (void)members;
}

size_t wConnectionPKProcesser::GroupCount() {
  Vek::CAutoLock guard(lock_);
  return groups_.size();
}

int wConnectionPKProcesser::OnPKResult(const Vek::CStringT<wchar_t>& id, int cancelOthers) {
  (void)id;
  (void)cancelOthers;
  return 1;
}

void wConnectionPKProcesser::CancelRequests(const std::vector<Vek::CStringT<wchar_t>>& ids) { (void)ids; }

int wConnectionPKProcesser::RecordRaceRequest(wBaseEmitter* emitter, IHttpRequest* request) {
  (void)emitter;
  (void)request;
  return 1;
}

int wConnectionPKProcesser::CheckRaceRegistration(wBaseEmitter* emitter, IHttpRequest* request) {
  (void)emitter;
  (void)request;
  return 1;
}

int wConnectionPKProcesser::TakeRaceResult(IHttpRequest* request, int retry) {
  (void)request;
  (void)retry;
  return 0;
}

int wConnectionPKProcesser::MayProceed(IHttpRequest* request, wBaseEmitter* emitter) {
  (void)request;
  (void)emitter;
  return 1;
}

int wConnectionPKProcesser::FinishRaceMember(IHttpRequest* request, Vek::CStringT<wchar_t>& groupText,
                                             wBaseEmitter* emitter) {
  (void)request;
  (void)groupText;
  (void)emitter;
  return 1;
}

void wConnectionPKProcesser::FailRaceRequest(IHttpRequest* request, int serveNext, int failureCode) {
  (void)serveNext;
  (void)failureCode;
  delete request;
}

void wConnectionPKProcesser::CancelRaceGroup(const Vek::CStringT<wchar_t>& id) { (void)id; }

bool wConnectionPKProcesser::StartRaceRequest(wRaceRequestParams& params) {
  (void)params;
  return false;
}

void wConnectionPKProcesser::StartAsyncProxyResolve(IHttpRequest* request) { FailRaceRequest(request, 1, 7); }

void wConnectionPKProcesser::OnProxyResolveComplete(const std::string& id, const std::vector<std::string>& proxies,
                                                    int errorCode) {
  (void)id;
  (void)proxies;
  (void)errorCode;
}

void wConnectionPKProcesser::CancelAsyncProxyResolveForPK(const std::vector<Vek::CStringT<wchar_t>>& ids) {
  (void)ids;
}

void wConnectionPKProcesser::OnRaceMemberDestroyed(const Vek::CStringT<wchar_t>& id) { (void)id; }

Vek::CStringT<char> wConnectionPKProcesser::RebuildUrlOnHost(const Vek::CStringT<char>& url,
                                                             const Vek::CStringT<char>& host) {
  Vek::CStringT<char> scheme, oldHost, path, query;
  if (!QV_webservice::httprequest::ParseUrlComponents(url, scheme, oldHost, path, query)) return url;
  std::string out;
  if (host.Find("https://") < 0) out = "https://";
  out += host.str();
  if (!path.IsEmpty()) out += "/" + path.str();
  if (!query.IsEmpty()) out += "?" + query.str();
  return Vek::CStringT<char>(out);
}
