// The binding of the TLS library to one libcurl easy handle.
//
// The request engine holds one `Curl` by value in each request, constructed and destroyed with the
// request, and calls `Configure` before the transfer starts. libcurl calls the binding's SSL-context
// hook for every new TLS connection of the request; the hook and the verification callbacks run on
// the thread that drives the request's multi handle, and the request reads `GetConnInfo`,
// `GetLastError` and `GetCertificateSummary` on that thread after the transfer. No locks.
//
// Until the library's own verification pipeline takes over, libcurl's own peer and host
// verification stay on, against the system trust store or the CA file the configuration names:
// the hook only observes the handshake (the chain the server sent, version, cipher) and keeps
// OpenSSL's own chain verification as the verdict, so no HTTPS request is ever unverified.
//
// Not copyable or movable: libcurl keeps a pointer to it as the hook's data.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "wbtls/conn_info.h"
#include "wbtls/tls_config.h"
#include "wbtls/tls_configified.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {

class Curl : public TLSConfigified {
 public:
  // Told at the end of every verification; builds the one-line certificate summary.
  class VerifyListener : public IVerifyListener, public TLSConfigified {
   public:
    VerifyListener(TLSConfig config, CURL* easy, ConnInfo* info, Curl* owner)
        : TLSConfigified(std::move(config)), easy_(easy), info_(info), owner_(owner) {}
    void OnVerifyComplete(bool ok) override;

   private:
    CURL* easy_;      // not owned
    ConnInfo* info_;  // not owned; the request's record
    Curl* owner_;     // not owned; receives the summary
  };

  Curl() = default;
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Copies `config` (keeping its log tag), takes the server name from the URL when the
  // configuration names none, and prepares the easy handle.
  void Configure(CURL* easy, const std::string& url, const TLSConfig& config);

  // The last verification failure of this request's connections, empty when there was none.
  std::shared_ptr<VerifierError> GetLastError() const;
  // A copy of the record of the last TLS connection.
  ConnInfo GetConnInfo() const { return conn_info_; }
  // The one-line certificate summary of the last verification ("Cert" of the transfer's
  // certificate information), absent when none could be built.
  std::optional<std::string> GetCertificateSummary() const { return cert_summary_; }

  // The host of a URL through libcurl's URL parser; empty when it does not parse.
  static std::string hostFromURL(const std::string& url);

 private:
  friend class VerifyListener;
  static CURLcode sslCtxTrampoline(CURL* easy, void* ssl_ctx, void* data);
  static int certVerifyTrampoline(X509_STORE_CTX* store_ctx, void* arg);
  CURLcode sslCtxFunction(SSL_CTX* ctx);
  int certVerify(X509_STORE_CTX* store_ctx);

  ConnInfo conn_info_;
  std::unique_ptr<VerifyListener> listener_;
  std::shared_ptr<VerifierError> last_error_;
  std::optional<std::string> cert_summary_;
};

}  // namespace wbtls
