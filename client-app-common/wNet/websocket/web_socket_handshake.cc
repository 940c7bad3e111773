#include "wNet/websocket/web_socket_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "wNet/request/curl_request.h"
#include "wNet/request/url_helpers.h"

namespace {

// The protocol version the handshake asks for.
constexpr const char* kWebSocketVersion = "13";

std::string NewKey() {
  unsigned char nonce[16] = {};
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return std::string();
  char encoded[25] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), nonce, sizeof(nonce));
  return encoded;
}

}  // namespace

CWebSocketHandShake::CWebSocketHandShake(QV_webservice::httprequest::CQVCUrlRequest* request,
                                         IWebSocketHandShakeCallBack* callback, int option, int callbackValue)
    : request_(request), callback_(callback), option_(option), callback_value_(callbackValue) {}

int CWebSocketHandShake::SendHandShake() {
  if (request_ == nullptr) return 0;
  Vek::CStringT<char> scheme, host, path, query, port;
  if (!QV_webservice::httprequest::ParseUrlComponentsWithPort(request_->GetUrl(), scheme, host, path, query, port)) {
    return 0;
  }
  const std::string key = NewKey();
  if (key.empty()) return 0;
  std::string target = "/" + path.str();
  if (!query.IsEmpty()) target += "?" + query.str();
  std::string hostLine = host.str();
  if (!port.IsEmpty()) hostLine += ":" + port.str();
  handshake_text_ = "GET " + target + " HTTP/1.1\r\nHost: " + hostLine +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: " + kWebSocketVersion + "\r\n\r\n";
  return 1;
}

int CWebSocketHandShake::WebSocket_CheckRecvData() { return 0; }

void CWebSocketHandShake::Finish(int result, int64_t bytes) {
  if (callback_ != nullptr) callback_->OnHandShakeFinished(result, 0, bytes);
}

CWebSocketBasicStream::CWebSocketBasicStream(QV_webservice::httprequest::CQVCUrlRequest* /*request*/,
                                             CWebSocketHandShake* /*handshake*/, int /*option*/,
                                             int /*callbackValue*/) {}
