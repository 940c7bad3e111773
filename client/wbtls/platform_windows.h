// The platform verifier of trust mode "system": the operating system's certificate services build
// and judge the chain (trust location, missing intermediates, revocation with the staple where
// there is one), and their policy status becomes one of the library's verification errors. With
// additional trusted certificates configured, the OpenSSL verification against them runs first.
//
// Thread rules: one verifier serves one verification on the handshake's thread; it shares nothing
// with other verifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "wbtls/platform_openssl.h"
#include "win/cert_services.h"

namespace wbtls {

// Runs its cleanup when it goes out of scope.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() {
    if (cleanup_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> cleanup_;
};

// Chain-building flags for an OCSP mode and whether a staple is to be used.
DWORD WindowsChainFlags(OCSPMode mode, bool has_staple);
// A verification time (seconds since 1970) as a FILETIME.
FILETIME UnixSecondsToFileTime(int64_t seconds);
// Revocation failures the additional-trusted path returns without asking the system.
bool isRevocationError(const ErrorPtr& error);

class WindowsPlatformVerifier : public OpenSSLPlatformVerifier {
 public:
  WindowsPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config, ConnInfo* conn_info);
  ~WindowsPlatformVerifier() override = default;

  ErrorOrResult<VerifySuccess> VerifyCertChain(const Bytes& staple, const std::vector<Bytes>& scts) override;

  // Maps a policy status onto the result (exposed for the mapping's own tests).
  Status handleVerifyResult(VerifySuccess& success, DWORD status, const Bytes& staple);

 private:
  ErrorOrResult<PCCERT_CONTEXT> createLeafCertContext();
};

// A context for the certificate's DER bytes.
ErrorOrResult<PCCERT_CONTEXT> createCertContext(const Certificate& cert);
ErrorOrResult<Certificate> certificateFromContext(PCCERT_CONTEXT context);
Status chainFromChainContext(IPlatformVerifier::VerifySuccess& success, PCCERT_CHAIN_CONTEXT chain);

}  // namespace wbtls
