// The binding of the TLS library to one libcurl easy handle.
//
// The request engine holds one `Curl` by value in each request, constructed and destroyed with the
// request, and calls `Configure` before the transfer starts. `Configure` switches libcurl's own
// certificate checks off and installs the binding's SSL-context hook: for every new TLS connection
// of the request, libcurl calls the hook, which prepares the context with the library's verifier;
// the verification then runs inside the handshake. The hook and the verification callbacks run on
// the thread that drives the request's multi handle, and the request reads `GetConnInfo`,
// `GetLastError` and `GetCertificateSummary` on that thread after the transfer. No locks.
//
// Reuse: with its own checks off, libcurl sees equal TLS options on every request and would pool
// and resume connections across differing verification settings. So a connection accepted by
// anything weaker than full verification (built-in-root fallback, override, insecure skip) is
// closed after its transfer instead of pooled (`CURLOPT_FORBID_REUSE` is set on the easy handle
// and stays set), and its TLS session is never stored; a resumed session is accepted without its
// chain only when it was fully verified under the same settings (see verifier.h).
//
// Not copyable or movable: libcurl keeps a pointer to it as the hook's data. Pooled connections
// may outlive it: their callbacks then find no verifier and refuse the connection.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "wbtls/conn_info.h"
#include "wbtls/tls_config.h"
#include "wbtls/tls_configified.h"
#include "wbtls/verifier.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {

class Curl : public TLSConfigified {
 public:
  // Told at the end of every verification; builds the one-line certificate summary and keeps a
  // weakly accepted connection out of the pool.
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
  CURLcode sslCtxFunction(SSL_CTX* ctx);

  Verifier verifier_;
  ConnInfo conn_info_;
  std::unique_ptr<VerifyListener> listener_;
  std::optional<std::string> cert_summary_;
};

}  // namespace wbtls
