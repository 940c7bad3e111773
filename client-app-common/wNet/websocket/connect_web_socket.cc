/*
 * Turns a connect handler into the GET entity that opens a WebSocket, and brings the outcome back
 * into the handler. BuildRequest reads only the handler's fields, and OnResponse reaches the same
 * handler again through the entity made from it.
 */
#include "wNet/websocket/connect_web_socket.h"

#include "veklib/utf8.h"
#include "wNet/websocket/web_socket_channel.h"

namespace wWebService_Biz {

// The base is built afresh from the kind, not copied, so its other fields are assigned one by one
// in the body. A new field must be added here too, or Callbackable2::Clone loses it. The channel
// pointer is shared with the copy.
wConnectWebSocketRequestHandler::wConnectWebSocketRequestHandler(const wConnectWebSocketRequestHandler& other)
    : CallbackableEntity(other.kind),
      channel_id_to_reuse(other.channel_id_to_reuse),
      url(other.url),
      channel(other.channel),
      ping_ex(other.ping_ex),
      keep_query(other.keep_query),
      extra_header_lines(other.extra_header_lines),
      account_id(other.account_id),
      response_(other.response_),
      keep_stream(other.keep_stream) {
  succeeded = other.succeeded;
  result = other.result;
  callback_key = other.callback_key;
  merge_key = other.merge_key;
}

}  // namespace wWebService_Biz

namespace QV_webservice {

namespace {

// Option words of the connect request.
constexpr int32_t kFreshConnection = 1;

}  // namespace

int wConnectWebSocketProtocol::BuildRequest(wWebService_Biz::wConnectWebSocketRequestHandler* handler,
                                            wNetHttpRequestEntity* entity) const {
  if (handler == nullptr || entity == nullptr) return 0;
  entity->method = wNetHttpRequestEntity::kMethodGet;
  entity->web_socket = 1;
  entity->web_socket_option = handler->ping_ex;
  entity->web_socket_callback_value = handler->keep_query;
  entity->connection_callback = handler->channel;
  entity->fresh_connection = kFreshConnection;
  if (!handler->channel_id_to_reuse.IsEmpty()) entity->request_id_to_reuse = handler->channel_id_to_reuse;
  entity->url = Vek::Utf8ToWide(handler->url);
  if (!handler->account_id.empty()) entity->headers[kAccountHeader] = Vek::Utf8ToWide(handler->account_id);
  for (const Vek::CStringT<wchar_t>& line : handler->extra_header_lines) {
    // The whole line becomes the key and the value stays empty, so two lines with the same name
    // but different values do not replace each other.
    if (!line.IsEmpty()) entity->headers[line] = Vek::CStringT<wchar_t>();
  }
  return 1;
}

void wConnectWebSocketProtocol::OnResponse(wNetHttpRequestEntity* entity) {
  if (entity == nullptr) return;
  // The fill runs inside this call, so capturing the entity pointer is enough. A handler of
  // another type is left alone.
  FillOuterHandler<wWebService_Biz::wConnectWebSocketRequestHandler>(*entity, [entity](auto& handler) {
    handler.succeeded = entity->succeeded;
    handler.keep_stream = entity->keep_stream;
    handler.response_.result_ = entity->curl_error;
  });
}

}  // namespace QV_webservice
