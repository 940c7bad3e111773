// CQVCUrlRequest: the connection setters the request object forwards to: the TLS floor and the
// negotiated-version reader, custom resolve entries, Alt-Svc, receive-speed caps and the
// connect-only socket.
#include <string>

#include "ambit/log.h"
#include "vekbiz/process_type.h"
#include "wNet/request/curl_request.h"

namespace QV_webservice::httprequest {

namespace {

// libcurl's CURL_SSLVERSION_TLSv1: any TLS 1.x version.
constexpr long kSslVersionTls1x = 1;
// Alt-Svc control bit that asks for HTTP/3.
constexpr long kAltSvcHttp3Bit = 0x20;
// libcurl's CURL_HTTP_VERSION_3.
constexpr long kHttpVersion3 = 30;
// The host process kind that never uses HTTP/3.
constexpr int kProcessTypeWithoutHttp3 = 34;
// The receive cap of a limited request, in bytes per second.
constexpr curl_off_t kLimitedBytesPerSecond = 65536;

}  // namespace

// Call this before the transfer starts, because libcurl reads the option when it opens the
// connection. It sets only the lower bound, so the handshake may still settle on a newer TLS
// version.
void CQVCUrlRequest::ChangeDefaultSSLHandshakeVersion() {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, kSslVersionTls1x);
  WLOG(3, "Cs2hVn8QpL4",
       << "[CQVCUrlRequest::ChangeDefaultSSLHandshakeVersion] to disable SSLV23, changed to:" << kSslVersionTls1x);
}

void CQVCUrlRequest::SetAsNeedParseSSLVersion() { parse_ssl_version_ = 1; }

int CQVCUrlRequest::GetTLSVersion() {
  Vek::CAutoLock guard(lock_);
  return tls_version_;
}

// Builds one CURLOPT_RESOLVE entry. Host "h", port 443 and addresses "a", "", "b" give
// "h:443:a,b", with a leading "+" when permanent is 0; libcurl lets a "+" entry expire like an
// ordinary DNS cache entry. If all the addresses are empty it returns false and out holds just the
// prefix, so use out only on true.
bool CQVCUrlRequest::custom_resolve_add_para_to_string(const custom_resolve_add_para& entry, std::string& out) {
  out.clear();
  if (entry.host.empty() || entry.port == 0 || entry.addresses.empty()) return false;
  if (entry.permanent == 0) out += '+';
  out += entry.host;
  out += ':';
  out += std::to_string(entry.port);
  out += ':';
  bool first = true;
  for (const std::string& address : entry.addresses) {
    if (address.empty()) continue;
    if (!first) out += ',';
    out += address;
    first = false;
  }
  return !first;
}

void CQVCUrlRequest::add_custom_resolver(const custom_resolve_add_para& entry) {
  std::string text;
  if (easy_ == nullptr || !custom_resolve_add_para_to_string(entry, text)) return;
  // On failure curl_slist_append returns null and leaves the old list intact, so the member is
  // replaced only after the null check. Assigning directly would lose the earlier entries.
  curl_slist* grown = curl_slist_append(custom_resolve_list_, text.c_str());
  if (grown == nullptr) {
    WLOG(2, "Cs5kRt1MwZ7", << "[CQVCUrlRequest::add_custom_resolver] the resolve list could not grow");
    return;
  }
  custom_resolve_list_ = grown;
  // libcurl keeps the pointer and does not copy the list, so custom_resolve_list_ must outlive the
  // transfer.
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, custom_resolve_list_);
}

void CQVCUrlRequest::EnableALTSVC(long controlBits) {
  if (easy_ == nullptr) return;
  if (Vek::GetProcessType() != kProcessTypeWithoutHttp3 && (controlBits & kAltSvcHttp3Bit) != 0) {
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, kHttpVersion3);
  }
}

void CQVCUrlRequest::RemoveALTSVC() {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_ALTSVC, static_cast<char*>(nullptr));
}

void CQVCUrlRequest::SetTransferSpeed(int bytesPerSecond) { SetReceiveSpeedLimit(bytesPerSecond); }

// Acts only on a change of the flag, so repeating the same value leaves a cap set through
// SetTransferSpeed in place. Going back to 0 removes whatever cap is set, since libcurl takes 0 as
// unlimited.
void CQVCUrlRequest::SetLimited(int limited) {
  if (limited == limited_) return;
  limited_ = limited;
  SetReceiveSpeedLimit(limited != 0 ? kLimitedBytesPerSecond : static_cast<curl_off_t>(0));
}

void CQVCUrlRequest::SetReceiveSpeedLimit(curl_off_t bytesPerSecond) {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_MAX_RECV_SPEED_LARGE, bytesPerSecond);
  receive_speed_limit_ = bytesPerSecond;
}

// Gives the live socket of a web socket request; every other case yields CURL_SOCKET_BAD. The
// socket still belongs to the easy handle, so the caller must not close it.
curl_socket_t CQVCUrlRequest::CurlConnectOnlySock() {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (web_socket_ == 0 || easy_ == nullptr) return CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return CURL_SOCKET_BAD;
  return socket;
}

}  // namespace QV_webservice::httprequest
