// The connect request of a WebSocket channel: the handler `wConnectWebSocketRequestHandler` (what the
// channel asked for and what came back) and the stateless protocol `wConnectWebSocketProtocol` that
// builds the entity from the handler and copies the outcome back.
//
// Threads: a handler and its entity are built and emitted on the channel's thread (the host's main
// thread) and come back there; the protocol object has no state and may serve any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/websocket/callbackable.h"

namespace QV_webservice {
class CWebSocketChannel;
}

namespace wWebService_Biz {

class wConnectWebSocketRequestHandler : public QV_webservice::CallbackableEntity {
 public:
  wConnectWebSocketRequestHandler() : CallbackableEntity(0) {}
  // Copies the request description and the outcome; the count starts at 0.
  wConnectWebSocketRequestHandler(const wConnectWebSocketRequestHandler& other);
  wConnectWebSocketRequestHandler& operator=(const wConnectWebSocketRequestHandler&) = delete;

  Vek::CStringT<wchar_t> channel_id_to_reuse;  // empty: the request gets a new id
  std::string url;                             // UTF-8
  QV_webservice::CWebSocketChannel* channel = nullptr;
  int32_t ping_ex = 0;
  int32_t keep_query = 0;
  std::vector<Vek::CStringT<wchar_t>> extra_header_lines;  // whole "Name: value" lines
  std::string account_id;                                  // UTF-8; empty: no account header
  struct Response {
    int32_t result_ = 0;  // libcurl's result of the connect request; 0 on success
  } response_;
  int32_t keep_stream = 0;

 protected:
  ~wConnectWebSocketRequestHandler() override = default;
};

}  // namespace wWebService_Biz

namespace QV_webservice {

class wConnectWebSocketProtocol {
 public:
  // The header that carries the signed-in account.
  static constexpr const wchar_t* kAccountHeader = L"X-Vorl-AccountId";

  // Fills `entity` as the connect request of `handler`; 0 when either is null.
  [[nodiscard]] int BuildRequest(wWebService_Biz::wConnectWebSocketRequestHandler* handler,
                                 wNetHttpRequestEntity* entity) const;
  // Copies the outcome of `entity` into its handler; nothing without a handler.
  void OnResponse(wNetHttpRequestEntity* entity);
};

using ConnectWebSocketHandler = Callbackable2<wWebService_Biz::wConnectWebSocketRequestHandler>;
using ConnectWebSocketEntity = Callbackable<wConnectWebSocketProtocol, wNetHttpRequestEntity>;

}  // namespace QV_webservice
