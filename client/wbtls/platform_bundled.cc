/*
 * Verifies server chains against the roots built into the library, or refuses every chain
 * outright. The base class's makeTrustPool calls addRootCerts, which copies in a pool that is
 * parsed once per process and shared by all verifiers.
 */
#include "wbtls/platform_bundled.h"

#include <mutex>

#include "wbtls/trust_data.h"

namespace wbtls {
namespace {

// Online OCSP is allowed for the built-in roots as for the system's.
constexpr int32_t kOnlineOCSPAllowed = 1;
// Server certificates.
constexpr int32_t kPurposeServer = 0;

std::once_flag g_builtin_pool_once;
ErrorOrResult<CertPool> g_builtin_pool = CertPool();

}  // namespace

const ErrorOrResult<CertPool>& builtinRootPool() {
  std::call_once(g_builtin_pool_once, [] {
    CertPool pool;
    auto added = pool.AddFromPEM(BuiltinRootBundle());
    // A parse error is stored like a pool, so each later addRootCerts call returns it and
    // verification stops before a store is built.
    if (added.IsError()) {
      g_builtin_pool = added.GetError();
    } else {
      g_builtin_pool = std::move(pool);
    }
  });
  return g_builtin_pool;
}

BundledPlatformVerifier::BundledPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config,
                                                 ConnInfo* conn_info)
    : OpenSSLPlatformVerifier(peer_chain, config, conn_info, kPurposeServer, kOnlineOCSPAllowed) {}

ErrorOrResult<IPlatformVerifier::VerifySuccess> BundledPlatformVerifier::VerifyCertChain(
    const Bytes& staple, const std::vector<Bytes>& scts) {
  auto trace = StartTrace(__FILE__, __LINE__, "VerifyCertChain", "");
  return OpenSSLPlatformVerifier::VerifyCertChain(staple, scts);
}

Status BundledPlatformVerifier::addRootCerts(CertPool& pool) {
  const auto& builtin = builtinRootPool();
  if (builtin.IsError()) return builtin.GetError();
  // Assignment replaces what pool held, so makeTrustPool has to call this before it adds the
  // configuration's own certificates.
  pool = builtin.Value();
  return OkStatus();
}

ErrorOrResult<IPlatformVerifier::VerifySuccess> AlwaysFailsPlatformVerifier::VerifyCertChain(
    const Bytes& staple, const std::vector<Bytes>& scts) {
  (void)staple;
  (void)scts;
  return MakeError("AlwaysFailsPlatformVerifier failure");
}

}  // namespace wbtls
