// The platform verifiers of trust modes "bundled" (and the fallback to the built-in roots) and
// "trustedcertsexclusive".
//
// Thread rules: a verifier serves one verification on the handshake's thread. The built-in root
// pool is built once per process on first use (concurrent first callers wait for one build) and
// only read afterwards.
#pragma once

#include "wbtls/certpool.h"
#include "wbtls/platform_openssl.h"

namespace wbtls {

// The built-in roots parsed from the built-in bundle, or the parse error; built on first call and
// kept (a failure is not retried). The answer lives as long as the process and is never changed.
const ErrorOrResult<CertPool>& builtinRootPool();

// The OpenSSL verifier with the built-in roots (plus the configuration's additional trusted
// certificates) as its trust.
class BundledPlatformVerifier : public OpenSSLPlatformVerifier {
 public:
  BundledPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config, ConnInfo* conn_info);
  ~BundledPlatformVerifier() override = default;

  ErrorOrResult<VerifySuccess> VerifyCertChain(const Bytes& staple, const std::vector<Bytes>& scts) override;
  Status addRootCerts(CertPool& pool) override;
};

// Rejects every chain: only the host's overrides can accept one in its trust mode.
class AlwaysFailsPlatformVerifier : public IPlatformVerifier {
 public:
  ~AlwaysFailsPlatformVerifier() override = default;
  ErrorOrResult<VerifySuccess> VerifyCertChain(const Bytes& staple, const std::vector<Bytes>& scts) override;
};

}  // namespace wbtls
