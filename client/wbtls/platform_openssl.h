// The platform verifier that builds and checks a server's chain with OpenSSL against trust the
// library supplies: no roots of its own (trust mode "additional trusted": the configuration's
// additional trusted certificates), the built-in roots in the bundled verifier, the system's
// trust location in the Windows verifier.
//
// Chains are verified in up to three passes: as presented; then, only when an issuer was missing
// and fetching is configured, with missing intermediates fetched from the certificates'
// CA-issuers addresses through the memory and disk caches; and once more with the caches bypassed
// when the cached pass used a cached certificate and still failed. The fetches of one pass share
// one 5000 ms budget. The verified chain is then checked for revocation over OCSP (staple, cache
// of good results, or the responder) as the configuration's OCSP mode says.
//
// Verification runs at OpenSSL's TLS security level (the system's default, 2 on Debian): weak keys
// and SHA-1 signatures anywhere in the chain are refused.
//
// Thread rules: a verifier serves one verification on the handshake's thread. The process-wide
// caches (`aiaMemoryCache`, `ocspResultCache`) each have one mutex, held only around a look-up or
// a store, never during network access.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wbtls/cert_chain.h"
#include "wbtls/certpool.h"
#include "wbtls/conn_info.h"
#include "wbtls/disklru.h"
#include "wbtls/io/deadline.h"
#include "wbtls/platform_verifier.h"
#include "wbtls/tls_configified.h"

namespace wbtls {

// Passes of the store verification, in this order.
enum AIAMode : int32_t {
  kAIANone = 0,        // "NONE": the presented chain only
  kAIAFull = 1,        // "FULL": missing intermediates from the caches, else fetched
  kAIAOnlineOnly = 2,  // "ONLINEONLY": missing intermediates fetched, caches bypassed
};
// "NONE", "FULL", "ONLINEONLY", or "???".
const char* AIAModeName(int32_t mode);

// Capacity of the process-wide caches of fetched intermediates and of good OCSP results.
inline constexpr uint32_t kVerificationCacheCapacity = 100;
// Entries of the AIA disk cache before its older half goes.
inline constexpr int32_t kAIADiskCacheEntries = 100;
// Time budget of the intermediate fetches of one pass.
inline constexpr int64_t kAIAPassBudgetMs = 5000;
// A good OCSP result spares further checks of the same leaf for this long.
inline constexpr int64_t kOCSPCacheFreshMs = 600000;
// Clock skew allowed on an OCSP response's this-update and next-update.
inline constexpr long kOCSPValiditySkewSeconds = 300;
// Longest chain OpenSSL builds.
inline constexpr int kMaxVerifyDepth = 10;
// Purpose selector of a chain that is a client certificate; any other value means a server.
inline constexpr int32_t kPurposeClient = 1;

// The 11-character disk-cache key of a CA-issuers URL: URL-safe base64 of its 8-byte SHAKE128.
ErrorOrResult<std::string> aiaCacheKey(const std::string& url);

// The security level at which the verifiers check chains: OpenSSL's default for TLS clients.
int VerificationSecurityLevel();

class OpenSSLPlatformVerifier : public IPlatformVerifier, public TLSConfigified {
 public:
  // `conn_info` is not owned and may be null; when set it outlives the verifier and receives the
  // response of an online OCSP query.
  OpenSSLPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config, ConnInfo* conn_info,
                          int32_t purpose, int32_t online_ocsp_allowed);
  ~OpenSSLPlatformVerifier() override = default;

  ErrorOrResult<VerifySuccess> VerifyCertChain(const Bytes& staple, const std::vector<Bytes>& scts) override;

  // Fills the root part of the trust pool; this class adds nothing.
  virtual Status addRootCerts(CertPool& pool);

 protected:
  // A store context with what it borrows (the untrusted stack and the certificates in it).
  struct StoreContext {
    CertificateChain untrusted_chain;
    X509_STACK_Ptr untrusted;
    std::shared_ptr<X509_STORE_CTX> ctx;
  };

  ErrorOrResult<CertPool> makeTrustPool();
  ErrorOrResult<StoreContext> buildAndVerifyStoreAll(const CertPool& pool, X509_STORE* store);
  ErrorOrResult<StoreContext> verifyStoreWithMode(const CertPool& pool, X509_STORE* store, int32_t mode);
  ErrorOrResult<StoreContext> makeStoreCtx(X509_STORE* store, const CertificateChain& untrusted);
  CertificateChain fetchAllIntermediates(const CertPool& pool, int32_t mode);
  ErrorOrResult<Certificate> tryAIACache(const std::string& url, int32_t mode);
  void updateAIACache(const std::string& url, const Certificate& cert);

  // Revocation of a verified chain: 1 checked, 2 not checked, or the failure of a response.
  ErrorOrResult<int32_t> verifyOCSP(const Bytes& staple, const CertificateChain& chain, X509_STORE* store);
  ErrorOrResult<Bytes> onlineOCSPFetch(const CertificateChain& chain);
  ErrorOrResult<int32_t> checkOCSPResponse(const Bytes& response, const CertificateChain& chain, X509_STORE* store);

  CertificateChain peer_chain_;
  ConnInfo* conn_info_ = nullptr;
  int32_t purpose_ = 0;
  int32_t online_ocsp_allowed_ = 1;
  CertificateChain aia_chain_;
  std::shared_ptr<DiskLRU> disk_cache_;
  int32_t aia_cache_hits_ = 0;
};

}  // namespace wbtls
