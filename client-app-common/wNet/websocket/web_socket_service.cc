#include "wNet/websocket/web_socket_service.h"

#include "veklib/guid.h"

namespace QV_webservice {

void CWebSocketService::InitWith(IWebSocketServiceSink* sink, wNet::IUrlRequestRunner* runner,
                                 IBaseRequestRunner* baseRunner, int value) {
  (void)value;
  sink_ = sink;
  runner_ = runner;
  base_runner_ = baseRunner;
}

void CWebSocketService::Heartbeat(const Vek::Time& now) {
  (void)now;
  ++heartbeats_;
}

void CWebSocketService::Term() {
  sink_ = nullptr;
  runner_ = nullptr;
  base_runner_ = nullptr;
}

CWebSocketChannel::CWebSocketChannel() : id_(Vek::VekGUID().GetStrA()) {}

}  // namespace QV_webservice
