// The OCSP revocation check of the OpenSSL-based verifiers.
#include <openssl/err.h>
#include <openssl/ocsp.h>

#include <mutex>

#include "veklib/clock.h"
#include "wbtls/http.h"
#include "wbtls/lru_cache.h"
#include "wbtls/platform_openssl.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

// Good OCSP results by the leaf's raw SHA-256 fingerprint: when the check that gave them started,
// in 100 ns ticks of the platform's monotonic clock. Shared by every verifier, never cleared.
std::mutex g_ocsp_cache_mutex;
LRUCache<std::string, int64_t> g_ocsp_result_cache(kVerificationCacheCapacity);

// 10 ticks of 100 ns are 1 microsecond and 10,000 are 1 ms, so the 600,000 ms of kOCSPCacheFreshMs
// are 6,000,000,000 ticks.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerMicro = 10;
// OpenSSL's OCSP_TRUSTOTHER: certificates of the verified chain may sign a response without a
// chain of their own; OpenSSL's issuer checks still apply to every other signer.
constexpr unsigned long kOCSPVerifyFlags = OCSP_TRUSTOTHER;
// No maximum age for OCSP_check_validity.
constexpr long kOCSPNoMaxAge = -1;

int64_t NowTicks() { return Vek::clock::MonotonicMicros() * kTicksPerMicro; }

using UniqueBasicResponse = std::unique_ptr<OCSP_BASICRESP, OsslDeleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using UniqueCertID = std::unique_ptr<OCSP_CERTID, OsslDeleter<OCSP_CERTID, OCSP_CERTID_free>>;

}  // namespace

// Returns the responder's bytes unchecked; verifyOCSP passes them to checkOCSPResponse. The
// deadline is its own and does not share the budget of the intermediate fetches.
ErrorOrResult<Bytes> OpenSSLPlatformVerifier::onlineOCSPFetch(const CertificateChain& chain) {
  WBTLS_ROUTINE("onlineOCSPFetch: performing online OCSP check");
  auto request = chain.MakeOCSPRequest();
  if (request.IsError()) return request.GetError();
  auto leaf = chain.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  const std::string url = leaf.Value().OCSPResponderURL();
  if (url.empty()) return MakeError("no responder for chain");
  return http::PostOCSP(url, request.Value(), io::Deadline(http::kOCSPFetchTimeoutMs));
}

// Picks one response and has it checked: the staple unless the mode is OnlineOnly, else a fresh
// cached result, else the responder's answer if the mode allows a query. No response at all gives
// kRevocationNotChecked; a response that fails the check gives an error.
ErrorOrResult<int32_t> OpenSSLPlatformVerifier::verifyOCSP(const Bytes& staple, const CertificateChain& chain,
                                                           X509_STORE* store) {
  auto trace = StartTrace(__FILE__, __LINE__, "verifyOCSP", std::string("staple: ") + (staple.empty() ? "no" : "yes"));
  auto leaf = chain.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  // Taken before any network access and stored with the result, so the time a fetch takes counts
  // towards the entry's age.
  const int64_t start = NowTicks();
  const std::string key = leaf.Value().SHA256Fingerprint().Raw();
  const OCSPMode mode = config_.OCSPMode();

  Bytes response;
  if (!staple.empty() && mode != OCSPMode::OnlineOnly) {
    WBTLS_ROUTINE("verifyOCSP: skipping cache, stapled response");
    response = staple;
  } else {
    bool fresh = false;
    {
      // The block ends the lock before the online query, so a slow responder does not hold up
      // other handshakes.
      std::lock_guard<std::mutex> lock(g_ocsp_cache_mutex);
      // Whole milliseconds are compared and the limit is included: an age of exactly 600,000 ms is
      // still fresh, 600,001 ms is not.
      auto stored = g_ocsp_result_cache.Get(key);
      if (!stored.has_value()) {
        WBTLS_ROUTINE("verifyOCSP: cache miss");
      } else if ((start - *stored) / kTicksPerMs <= kOCSPCacheFreshMs) {
        fresh = true;
      } else {
        WBTLS_ROUTINE("verifyOCSP: cache hit, but expired");
        g_ocsp_result_cache.Erase(key);
      }
    }
    if (fresh) {
      WBTLS_ROUTINE("verifyOCSP: cache hit, early out");
      return static_cast<int32_t>(kRevocationChecked);
    }
    // OnlineOnly queries whatever online_ocsp_allowed_ says; AllAvailable needs it to be 1;
    // OfflineOnly never queries and, without a staple or a fresh entry, ends as not checked.
    if (mode == OCSPMode::OnlineOnly || (mode == OCSPMode::AllAvailable && online_ocsp_allowed_ == 1)) {
      WBTLS_ROUTINE("verifyOCSP: performing online OCSP check");
      auto fetched = onlineOCSPFetch(chain);
      if (fetched.IsError()) {
        WBTLS_ERROR("verifyOCSP: failed to perform online OCSP check: " + fetched.GetError()->Message());
        return static_cast<int32_t>(kRevocationNotChecked);
      }
      response = fetched.TakeValue();
      if (conn_info_ != nullptr) {
        conn_info_->SetStaple(response);
        WBTLS_ROUTINE("verifyOCSP: OCSP online result: " + conn_info_->GetOCSPStapleText());
      }
    } else {
      WBTLS_ROUTINE("verifyOCSP: no staple and not performing online OCSP check");
      return static_cast<int32_t>(kRevocationNotChecked);
    }
  }

  auto checked = checkOCSPResponse(response, chain, store);
  // Only a checked good result reaches the cache; a revoked or refused one is examined again next
  // time.
  if (checked.IsError()) return checked.GetError();
  WBTLS_ROUTINE("verifyOCSP: success, caching result");
  {
    std::lock_guard<std::mutex> lock(g_ocsp_cache_mutex);
    g_ocsp_result_cache.Put(key, start);
  }
  return static_cast<int32_t>(kRevocationChecked);
}

// The response's signature and validity are established before its status is believed: a forged
// "revoked" or "unknown" is a bad signature, not a revocation.
ErrorOrResult<int32_t> OpenSSLPlatformVerifier::checkOCSPResponse(const Bytes& response, const CertificateChain& chain,
                                                                  X509_STORE* store) {
  WBTLS_ROUTINE("verifyOCSP: verifying OCSP response");
  auto length = NarrowLength(response.size());
  if (length.IsError()) return length.GetError();
  // d2i_OCSP_RESPONSE moves the pointer it is given, so it works on a separate variable.
  const auto* data = reinterpret_cast<const unsigned char*>(response.data());
  UniqueOCSPResponse parsed(d2i_OCSP_RESPONSE(nullptr, &data, length.Value()));
  if (!parsed) {
    ERR_clear_error();
    return MakeOCSPError(OCSPError::kMalformed, "failed to parse OCSP response");
  }
  int status = OCSP_response_status(parsed.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return MakeOCSPError(OCSPError::kMalformed, "OCSP response not successful: " + std::to_string(status));
  }
  UniqueBasicResponse basic(OCSP_response_get1_basic(parsed.get()));
  if (!basic) {
    ERR_clear_error();
    return MakeOCSPError(OCSPError::kMalformed, "no basic response found");
  }
  auto leaf = chain.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  auto issuer = chain.Issuer();
  if (issuer.IsError()) return issuer.GetError();
  // The leaf is kept out because kOCSPVerifyFlags lets the certificates in this stack sign the
  // response; with it in, a certificate could vouch for itself.
  auto untrusted = chain.WithoutLeaf();
  auto stack = untrusted.ToX509Stack();
  if (stack.IsError()) return stack.GetError();

  // This lookup only serves the log. A signer not found here is left for OCSP_basic_verify to
  // judge.
  X509* signer = nullptr;
  if (OCSP_resp_get0_signer(basic.get(), &signer, stack.Value().get()) != 1 || signer == nullptr) {
    WBTLS_ERROR("verifyOCSP: unable to get signer cert");
  } else {
    auto name = X509_get_subject_name(signer);
    std::string text = "<unknown>";
    if (name != nullptr) {
      CertificateName subject = CertificateName::FromX509Name(
          X509_NAME_Ptr(X509_NAME_dup(name), X509_NAME_free));
      text = subject.DebugSummary();
    }
    WBTLS_ROUTINE("verifyOCSP: signer cert found: " + text);
  }
  // Drops errors of the lookup so that MakeSSLError reports only those of the verification below.
  ERR_clear_error();

  // Returns 1 on success and 0 or a negative value on failure, so the test is for 1 and not for
  // non-zero.
  int verified = OCSP_basic_verify(basic.get(), stack.Value().get(), store, kOCSPVerifyFlags);
  if (verified != 1) {
    auto error = MakeSSLError(verified);
    WBTLS_ROUTINE("verifyOCSP: basic_verify failed: " + error->Message());
    ERR_clear_error();
    // kInvalidSig is the one OCSP failure that isRevocationError in the Windows verifier does not
    // take as final.
    return MakeOCSPError(OCSPError::kInvalidSig);
  }

  int cert_status = -1;
  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  bool found = false;
  // An entry is found by hashes of the issuer's name and key, and the responder chose the digest;
  // a SHA-256 entry would be missed by the SHA-1 id alone.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    UniqueCertID id(OCSP_cert_to_id(md, leaf.Value().X509().get(), issuer.Value().X509().get()));
    if (!id) {
      ERR_clear_error();
      return MakeOCSPError(OCSPError::kMalformed, "unable to get OCSP cert id");
    }
    if (OCSP_resp_find_status(basic.get(), id.get(), &cert_status, &reason, &revoked_at, &this_update,
                              &next_update) == 1) {
      found = true;
      break;
    }
  }
  if (!found) {
    WBTLS_ERROR("verifyOCSP: unable to find OCSP status for cert");
    return MakeOCSPError(OCSPError::kMalformed, "unable to find OCSP status for cert");
  }
  // With 300 s of skew a response whose next update is 12:00:00 is still accepted at 12:04:00 and
  // refused at 12:06:00.
  if (OCSP_check_validity(this_update, next_update, kOCSPValiditySkewSeconds, kOCSPNoMaxAge) != 1) {
    ERR_clear_error();
    return MakeOCSPError(OCSPError::kExpired);
  }
  // "Unknown" counts as revoked: the responder would not vouch for the certificate.
  if (cert_status != V_OCSP_CERTSTATUS_GOOD || revoked_at != nullptr) return MakeRevokedError();
  return static_cast<int32_t>(kRevocationChecked);
}

}  // namespace wbtls
