/*
 * Holds the callbacks through which the library asks this program for decisions and tells it
 * results. HostResultDelegate applies the method plan to a request before it runs and copies the
 * facts out once it is done. HostProxyServiceDelegate handles a certificate prompt in two steps:
 * PromptCertificate() stores the record, then AnswerPrompt() confirms it to the client, after
 * which FillSSLVerifyInfo() supplies its fingerprint.
 */
#include "host_delegates.h"

#include <curl/curl.h>

#include "wNet/request/http_request.h"

namespace wnet_get {

int HostResultDelegate::PrepareRequest(QV_webservice::httprequest::IHttpRequest* request,
                                       QV_webservice::wBaseEmitter* emitter) {
  (void)emitter;
  // The request is the host's until the runner takes it: its handle may be set here.
  CURL* handle = request != nullptr ? request->GetEasyHandle() : nullptr;
  if (handle != nullptr) {
    // This option replaces just the method name in the request line; libcurl copies the string, so
    // the plan need not outlive the call.
    if (!plan_.custom.empty()) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, plan_.custom.c_str());
    // Tells libcurl not to wait for a body, which a custom name of "HEAD" alone would not do.
    if (plan_.no_body) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  }
  return 0;  // the client goes on preparing the request as usual
}

int HostResultDelegate::BeforeHandled(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return 1;
  facts_.finished = true;
  facts_.curl_code = request->GetCurlErrorCode();
  facts_.curl_text = request->GetCurlErrorMessage().str();
  ProxyType type = ProxyType_Direct;
  Vek::CStringT<char> host;
  unsigned port = 0;
  Vek::CStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  if (request->GetProxyInfo(type, host, port, user, password) != 0) {
    facts_.proxy_type = type;
    facts_.proxy_host = host.str();
    facts_.proxy_port = port;
  }
  Vek::CStringT<char> peer;
  request->GetPrimaryIP(peer);
  facts_.peer = peer.str();
  facts_.tls_version = request->GetTLSVersion();
  // Starts afresh, so a repeated call does not append to the lines of an earlier response.
  facts_.head.clear();
  (void)request->GetAllResponseHead().ForEachWhile([this](const std::string& line) {
    facts_.head.push_back(line);
    return true;
  });
  return 1;  // delivery goes on
}

int HostProxyServiceDelegate::PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                                                     const Vek::CStringT<wchar_t>& text) {
  (void)host;
  (void)port;
  (void)text;
  return 0;
}

int HostProxyServiceDelegate::FillSSLVerifyInfo(SSLVerifyInfo_s& info) {
  if (accepted_.IsEmpty()) return 0;
  info.fingerprint_list = accepted_;
  return 1;
}

int HostProxyServiceDelegate::PromptCertificate(const wNet::CertItemInfo& record, const Vek::CStringT<char>& requestId,
                                                const Vek::CStringT<char>& url, const Vek::CStringT<char>& rawText) {
  (void)requestId;
  (void)url;
  (void)rawText;
  reason_ = record.error.str();
  // The reason is recorded even when the prompt is declined. One record at most is taken: not
  // while another waits, nor after one was answered.
  if (!accept_ || taken_ || answered_) return 0;
  taken_ = record;
  return 1;
}

void HostProxyServiceDelegate::AnswerPrompt(wNet::IUrlRequestClient& client) {
  if (!taken_) return;
  // Copied out first, because reset() destroys the stored record.
  const wNet::CertItemInfo record = *taken_;
  taken_.reset();
  // Set before the client is called, so a prompt raised during that call would be declined.
  answered_ = true;
  accepted_ = record.fingerprint;
  // Accepted, not permanent: the client keeps the acceptance in memory for this run.
  client.VTLS_ConfirmAcceptCertItem(record, 1, 0, 0);
}

}  // namespace wnet_get
