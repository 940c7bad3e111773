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
// A session resumed without a certificate is accepted at once only when the session records a
// full verification under the same verification settings (`SettingsKey`); otherwise the chain the
// session kept is verified again, and a session that kept none is refused. Sessions of
// connections accepted by anything weaker than full verification are never offered for reuse.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wbtls/conn_info.h"
#include "wbtls/certpool.h"
#include "wbtls/har_provider.h"
#include "wbtls/platform_verifier.h"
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

// The failures of the staple and revocation policies (never overridden by fingerprint or key).
extern const char kStapleRequiredText[];
extern const char kRevocationNotCheckedText[];

// True when one entry of a fingerprint whitelist (entries split at ";", "," and line ends, blanks
// around them trimmed) equals `fingerprint`.
bool WhitelistHas(const std::string& whitelist, const std::string& fingerprint);

// The name of the key-exchange group a connection negotiated (OpenSSL 3.0 has no direct query).
ErrorOrResult<std::string> NegotiatedGroupName(SSL* ssl);

class Verifier;

// The callbacks' way to the verifier of a context: cleared when the verifier goes away.
struct VerifierHandle {
  std::atomic<Verifier*> verifier{nullptr};
};

// How a verification ended: `Strict` only for a full verification that needed no fallback,
// override or skip.
enum class Acceptance {
  None,    // no verification has ended yet, or the last one failed
  Strict,  // the platform verified the chain under the configuration as given
  Weaker,  // accepted through the built-in-root fallback, an override or insecure skip
};

class Verifier : public TLSConfigified {
 public:
  Verifier();
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // `status` is not owned and must outlive the connections; `listener` may be null.
  Status Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status,
               std::unique_ptr<IHARProvider> har_provider, IVerifyListener* listener);
  // For the library's own connections: an `SSLHARProvider` for `status` and no listener.
  Status Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status);

  // The last failed verification, empty until one fails; never cleared by a later success.
  std::shared_ptr<VerifierError> GetLastError() const;
  // How the last verification that ran ended.
  Acceptance LastAcceptance() const { return acceptance_; }

  // A digest of every setting that changes a verification's verdict (trust mode, server name,
  // revocation, transparency, overrides, skip, time): equal keys accept the same chains.
  static uint64_t SettingsKey(const TLSConfig& config);
  // Marks the connection's session as fully verified under `key` (kept across resumption).
  static void MarkSessionVerified(SSL* ssl, uint64_t key);
  // The key a session was fully verified under, 0 when none.
  static uint64_t SessionVerifiedKey(SSL_SESSION* session);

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
  // The leaf is a server's own certificate fit for this handshake: not a CA (basicConstraints
  // CA:TRUE), and a key usage, when present, that allows what the handshake does with the key
  // (digitalSignature for a signed key exchange, keyEncipherment for RSA key transport).
  Status checkLeafUse(const SSL_Ptr& ssl);
  Status checkRevocationPolicy();
  std::optional<TLSConfig> bundledFallbackConfig(const ErrorPtr& error) const;
  // True for the failures the host's fingerprint and key overrides may accept.
  bool overridable(const ErrorPtr& error) const;
  void makePlatformVerifier();
  std::optional<ErrorOrResult<IPlatformVerifier::VerifySuccess>> tryBundledFallback(const ErrorPtr& error,
                                                                                    const HARRecord& har);
  static bool IsIPLiteral(const std::string& text);
  Status verifyWithLFW();
  Status verifyWithTrustedLeafCerts();
  Status verifyWithTrustedLeafPublicKeys();
  std::string currentTimeText() const;

  std::unique_ptr<IHARProvider> har_provider_;
  IVerifyListener* listener_ = nullptr;
  std::unique_ptr<IPlatformVerifier> platform_verifier_;
  std::shared_ptr<VerifierError> last_error_;
  ConnInfo* status_ = nullptr;
  std::shared_ptr<VerifierHandle> handle_;
  uint64_t settings_key_ = 0;
  Acceptance acceptance_ = Acceptance::None;
  bool weaker_ = false;  // the verification under way accepted through a fallback
};

// The roots this machine's administrator removed from trust: certificates deselected ("!" lines)
// in the CA-certificates configuration and those in the distrust folder. Read per call (the
// fallback is rare and the files may change). Missing files remove nothing.
CertPool removedRoots();

}  // namespace wbtls
