#include "wNet/websocket/sse_stream.h"

namespace QV_webservice {

HttpRequestEntity::HttpRequestEntity(CallbackableEntity* handler) : wNetHttpRequestEntity(handler) {
  kind = kKindSseStream;
}

}  // namespace QV_webservice

namespace wNet {

void wTssStream::OnResponse(QV_webservice::wNetHttpRequestEntity& entity) {
  QV_webservice::FillOuterHandler<wTssStreamRequestHandler>(entity, [&entity](wTssStreamRequestHandler& handler) {
    // The client counts an answered request (status 200) as delivered even when its transfer broke
    // off; a stream that broke off (an over-long event, a reset) did not end well, and its result
    // word carries the error code then.
    const bool broke_off = entity.succeeded != 0 && entity.curl_error != 0;
    handler.succeeded = broke_off ? 0 : entity.succeeded;
    if (broke_off && handler.result == 0) handler.result = static_cast<int32_t>(entity.maker_error);
    handler.words[0] = entity.http_status;
  });
}

}  // namespace wNet
