#include "wNet/RequestHub/request_hub.h"

namespace wNet {

void wHttpRequestHub::OnRequestFinished(QV_webservice::httprequest::IHttpRequest* request) {
  if (request != nullptr) responses_.PushBack(request);
}

int wHttpRequestHub::Init(wHttpRequestHubSink* sink) {
  if (initialised_) return 1;
  sink_ = sink;
  initialised_ = true;
  return 1;
}

int wHttpRequestHub::CheckRequest(QV_webservice::httprequest::IHttpRequest* /*request*/) { return 1; }

int wHttpRequestHub::AddRequest(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return 0;
  if (sink_ != nullptr) sink_->ReviseHTTPProtocolVersionIfNecessary(request);
  return 0;
}

void wHttpRequestHub::HeartBeat() {
  QV_webservice::httprequest::IHttpRequest* request = nullptr;
  while (sink_ != nullptr && responses_.PopFront(request)) sink_->NotifyRequestHandled(request);
}

void wHttpRequestHub::CancelRequest(const Vek::CStringT<wchar_t>& /*id*/, FS_CancelReason /*reason*/) {}

void wHttpRequestHub::ClearAll() {
  initialised_ = false;
  responses_.Clear();
}

size_t wHttpRequestHub::HasResponses() { return responses_.Size(); }

}  // namespace wNet
