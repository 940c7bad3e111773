// The library's certificate verifier for the connections of one OpenSSL context.
//
// `Setup` prepares a context before any connection is made on it: peer verification through the
// library's callbacks, the OCSP status request with the status callback (where the verification
// runs), protocol range, cipher lists, FIPS groups, ALPN and the client chain. The verifier is
// registered on the context as the argument of both callbacks, so it must outlive every
// connection made on that context.
//
// Thread rules: `Setup` runs on the thread that creates the context; the callbacks run on the
// thread that drives the handshake. One verifier serves one request or connection at a time and
// takes no lock.
//
// Verification today: the chain the server sent is checked against the context's own trust store
// (or the additional trusted certificates in that mode) by OpenSSL, with the host name, the staple
// rule, the revocation and transparency policies and the override lists; modes whose trust
// sources are not available (built-in roots) fail closed.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "wbtls/conn_info.h"
#include "wbtls/har_provider.h"
#include "wbtls/ossl_ptr.h"
#include "wbtls/result.h"
#include "wbtls/tls_configified.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {

// The restrictive lists used for the maker's servers and for FIPS.
extern const char kRestrictiveTLS12CipherList[];
extern const char kRestrictiveTLS13CipherSuites[];
extern const char kFIPSGroups[];
// The answer to any QUIC connection: OpenSSL 3.0 has no QUIC client.
extern const char kQUICUnsupported[];

// The standard ALPN protocol-list encoding: each name preceded by its length (1 to 255 bytes).
ErrorOrResult<Bytes> alpnWireFormat(const std::vector<std::string>& protocols);

// The name of the key-exchange group a connection negotiated (OpenSSL 3.0 has no direct query).
ErrorOrResult<std::string> NegotiatedGroupName(SSL* ssl);

class Verifier : public TLSConfigified {
 public:
  Verifier() = default;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // `status` is not owned and must outlive the connections; `listener` may be null.
  Status Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status,
               std::unique_ptr<IHARProvider> har_provider, IVerifyListener* listener);
  // For the library's own connections: an `SSLHARProvider` for `status` and no listener.
  Status Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status);

  // The last failed verification, empty until one fails; never cleared by a later success.
  std::shared_ptr<VerifierError> GetLastError() const;

  // Writes the connection and its peer chain to the log (routine level).
  void logCertChain() const;

  // OpenSSL's callbacks; `arg` is the verifier.
  static int verify_cb(X509_STORE_CTX* store_ctx, void* arg);
  static int ocsp_callback(SSL* ssl, void* arg);

  void handleRevocationHostnamesConfig();
  Status installClientChain(const CertificateChain& chain, SSL_CTX* ctx);

  // Certificate transparency of the verified chain in the connection record: parses, validates and
  // records the SCTs (`sources` in step with `scts`; missing entries count as embedded), and under
  // an enforced policy fails with `CTError` unless the connection counts as compliant.
  Status checkCT(const std::vector<Bytes>& scts, const std::vector<int32_t>& sources, int32_t platform_ct_result);
  // How many distinct recorded SCTs validate against the verified chain.
  int32_t validSCTs();
  // True when the enforce policy applies (a WebPKI root, or a platform verdict).
  bool effectiveCTPolicy(int32_t platform_ct_result) const;

  // The failure path: overrides, then record and log the failure; 1 accepts, 0 fails.
  int setStatusAndLogOnError(const ErrorPtr& error);

 private:
  int verifyCallback(X509_STORE_CTX* store_ctx);
  Status createPlatformVerifier(X509_STORE_CTX* store_ctx);
  int ocspCallback(const SSL_Ptr& ssl);
  Status verifyChain(const SSL_Ptr& ssl);
  Status verifySSLConfig(const SSL_Ptr& ssl);
  Status checkHostname(const HARRecord& har);
  Status checkRevocationPolicy();
  ErrorOrResult<int32_t> verifyWithTrustStore(SSL* ssl);
  Status verifyWithLFW();
  Status verifyWithTrustedLeafCerts();
  Status verifyWithTrustedLeafPublicKeys();
  std::string currentTimeText() const;

  std::unique_ptr<IHARProvider> har_provider_;
  IVerifyListener* listener_ = nullptr;
  std::shared_ptr<VerifierError> last_error_;
  ConnInfo* status_ = nullptr;
};

}  // namespace wbtls
