// The two delegates wnet-get gives the request client, through which a host learns what happened
// to its request and answers the library's prompts:
//
// - the result delegate (set through the client's internal face) prepares the request before it
//   goes out (a method the request entity cannot name is set on the libcurl handle, HEAD asks for
//   no body) and records what the finished request knew before it was delivered: libcurl's code
//   and text, the proxy it went through last, the peer, the TLS version and the response header
//   lines of the last hop as received;
// - the proxy-service delegate carries the certificate prompt: a refused certificate's reason is
//   kept for the error line, and with -k the certificate is accepted for this run only: its
//   fingerprint goes into the TLS settings of the requests this program emits from then on, and is
//   never stored. A certificate is accepted once: a second prompt (the accepted certificate still
//   refused) is declined, so the request ends with its error instead of being retried forever.
//
// Thread affinity: the library calls both on the host's main thread (the one that called
// InitModule), which is also the one that reads what they recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "get_options.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/client/client_faces.h"

namespace wnet_get {

// What the finished request told the result delegate.
struct RequestFacts {
  bool finished = false;
  int curl_code = 0;
  std::string curl_text;             // libcurl's text for curl_code
  int proxy_type = 0;                // ProxyType of the last attempt: 0 direct
  std::string proxy_host;
  unsigned proxy_port = 0;
  std::string peer;                  // the address the transfer was connected to
  int tls_version = 0;               // the request's TLS version code, 0 when none
  std::vector<std::string> head;     // response header lines of the last hop, status line first
};

class HostResultDelegate final : public wNet::IRequestResultDelegate {
 public:
  explicit HostResultDelegate(MethodPlan plan) : plan_(std::move(plan)) {}

  int PrepareRequest(QV_webservice::httprequest::IHttpRequest* request, QV_webservice::wBaseEmitter* emitter) override;
  int BeforeHandled(QV_webservice::httprequest::IHttpRequest* request) override;

  const RequestFacts& facts() const { return facts_; }

 private:
  MethodPlan plan_;
  RequestFacts facts_;
};

class HostProxyServiceDelegate final : public wNet::IProxyServiceDelegate {
 public:
  explicit HostProxyServiceDelegate(bool acceptCertificates) : accept_(acceptCertificates) {}

  // No credentials are asked for: the prompt is declined.
  int PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                             const Vek::CStringT<wchar_t>& text) override;
  // Adds the fingerprint accepted in this run to a request's TLS settings.
  int FillSSLVerifyInfo(SSLVerifyInfo_s& info) override;
  // Keeps the reason; with -k takes the first prompt (the answer follows through AnswerPrompt).
  int PromptCertificate(const wNet::CertItemInfo& record, const Vek::CStringT<char>& requestId,
                        const Vek::CStringT<char>& url, const Vek::CStringT<char>& rawText) override;

  // Answers a prompt taken by PromptCertificate: accepts the certificate for this run. Called from
  // the host loop, after the library has parked the request the prompt was about.
  void AnswerPrompt(wNet::IUrlRequestClient& client);

  // The error code of the last refused certificate's record, empty when none was refused.
  const std::string& certificate_reason() const { return reason_; }

 private:
  bool accept_;
  std::string reason_;
  std::optional<wNet::CertItemInfo> taken_;  // a prompt taken and not yet answered
  Vek::CStringT<char> accepted_;             // the fingerprint accepted in this run
  bool answered_ = false;
};

}  // namespace wnet_get
