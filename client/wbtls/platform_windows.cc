/*
 * Verifies a server chain with the Windows certificate API, after an optional first try with
 * OpenSSL. When additional trusted certificates are configured, the base class runs first: its
 * success or a revocation error is final, and other failures fall through to Windows. The leaf is
 * then placed with its intermediates in a memory store, the OCSP mode and staple become chain
 * flags and a property of the leaf, and Windows builds the chain and applies its TLS policy.
 * handleVerifyResult maps the verdict to this library's errors, and only after it accepts is the
 * chain copied out.
 */
#include "wbtls/platform_windows.h"

#include <cwchar>

#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

constexpr int32_t kOnlineOCSPAllowed = 1;
constexpr int32_t kPurposeServer = 0;
// Time-out of the system's URL retrievals (intermediates, revocation) for one chain.
constexpr DWORD kUrlRetrievalTimeoutMs = 3000;
// Seconds from 1601-01-01 to 1970-01-01, and FILETIME units per second.
constexpr int64_t kFileTimeEpochOffsetSeconds = 0x2B6109100LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000LL;

const char* const kServerAuthUsage[] = {szOID_PKIX_KP_SERVER_AUTH};

}  // namespace

// The time-out flag makes kUrlRetrievalTimeoutMs cover all revocation retrievals together. With a
// staple, OfflineOnly and AllAvailable check just the leaf, from local data; without one the whole
// chain except the root is checked, and only OfflineOnly keeps that off the network.
DWORD WindowsChainFlags(OCSPMode mode, bool has_staple) {
  DWORD flags = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
  switch (mode) {
    case OCSPMode::Disabled:
      // Cache-only limits where a check looks but does not ask for one, so Disabled requests no
      // revocation check with or without a staple.
      if (has_staple) flags |= CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
      break;
    case OCSPMode::OfflineOnly:
      flags |= has_staple ? (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY)
                          : (CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY);
      break;
    case OCSPMode::AllAvailable:
      flags |= has_staple ? (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY)
                          : CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
      break;
    case OCSPMode::OnlineOnly:
    default:
      flags |= CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
      break;
  }
  return flags;
}

// FILETIME counts 100 ns units from 1601 and is split into two 32-bit halves. Second 0 gives
// 11644473600 * 10000000 = 116444736000000000 = 0x019DB1DED53E8000, so the high half is 0x019DB1DE
// and the low half 0xD53E8000.
FILETIME UnixSecondsToFileTime(int64_t seconds) {
  uint64_t ticks = static_cast<uint64_t>(seconds + kFileTimeEpochOffsetSeconds) * kFileTimeUnitsPerSecond;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Tells VerifyCertChain whether to stop after the base class: a malformed or expired OCSP response
// counts as final like a revocation, while one with a bad signature lets Windows decide.
bool isRevocationError(const ErrorPtr& error) {
  if (ErrorIs<RevokedError>(error)) return true;
  auto ocsp = ErrorAs<OCSPError>(error);
  return ocsp != nullptr && !ocsp->IsInvalidSig();
}

ErrorOrResult<PCCERT_CONTEXT> createCertContext(const Certificate& cert) {
  const Bytes der = cert.DER();
  PCCERT_CONTEXT context = CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (context == nullptr) return MakeError("unable to make leaf ctx: " + std::to_string(GetLastError()));
  return context;
}

ErrorOrResult<Certificate> certificateFromContext(PCCERT_CONTEXT context) {
  return Certificate::FromDERRecent(
      Bytes(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded));
}

// Takes the last simple chain: with cChain 1 that is index 0, whose elements run from leaf to
// root. On error, success may hold a part of the chain, so the caller must discard it.
Status chainFromChainContext(IPlatformVerifier::VerifySuccess& success, PCCERT_CHAIN_CONTEXT chain) {
  if (chain->cChain == 0) return MakeError("no certs in chain");
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    auto cert = certificateFromContext(simple->rgpElement[i]->pCertContext);
    if (cert.IsError()) return cert.GetError();
    success.verified_chain.Append(cert.Value());
  }
  return OkStatus();
}

WindowsPlatformVerifier::WindowsPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config,
                                                 ConnInfo* conn_info)
    : OpenSSLPlatformVerifier(peer_chain, config, conn_info, kPurposeServer, kOnlineOCSPAllowed) {}

// Returns the store's own context of the leaf, owned by the caller, with the intermediates beside
// it in the same store. VerifyCertChain reaches them through hCertStore.
ErrorOrResult<PCCERT_CONTEXT> WindowsPlatformVerifier::createLeafCertContext() {
  // The deferred close keeps the store alive after close_store runs, until the last context from
  // it, the returned leaf, is freed.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, nullptr, CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG,
                                   nullptr);
  if (store == nullptr) return MakeError("cant open cert store");
  ScopeGuard close_store([store] { CertCloseStore(store, 0); });
  auto leaf = peer_chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  auto context = createCertContext(leaf.Value());
  if (context.IsError()) return context.GetError();
  PCCERT_CONTEXT created = context.Value();
  ScopeGuard free_created([created] { CertFreeCertificateContext(created); });
  PCCERT_CONTEXT in_store = nullptr;
  // in_store is a second context without a guard, so each error path below has to free it, while
  // created is released by its guard.
  if (!CertAddCertificateContextToStore(store, created, CERT_STORE_ADD_ALWAYS, &in_store)) {
    return MakeError("unable to add leaf ctx to store");
  }
  const CertificateChain intermediates = peer_chain_.WithoutLeaf();
  for (const auto& cert : intermediates.Certificates()) {
    const Bytes der = cert.DER();
    PCCERT_CONTEXT intermediate = CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (intermediate == nullptr) {
      CertFreeCertificateContext(in_store);
      return MakeError("unable to make cert ctx");
    }
    ScopeGuard free_intermediate([intermediate] { CertFreeCertificateContext(intermediate); });
    if (!CertAddCertificateContextToStore(store, intermediate, CERT_STORE_ADD_ALWAYS, nullptr)) {
      CertFreeCertificateContext(in_store);
      return MakeError("unable to add cert ctx to store");
    }
  }
  return in_store;
}

ErrorOrResult<IPlatformVerifier::VerifySuccess> WindowsPlatformVerifier::VerifyCertChain(
    const Bytes& staple, const std::vector<Bytes>& scts) {
  auto trace = StartTrace(__FILE__, __LINE__, "VerifyCertChain", "");
  const OCSPMode mode = config_.OCSPMode();
  // OnlineOnly drops the staple here, so that the base class, the flags and the result mapping all
  // see none.
  const Bytes used_staple = mode == OCSPMode::OnlineOnly ? Bytes() : staple;

  if (config_.AdditionalTrustedCerts().has_value()) {
    WBTLS_ROUTINE("VerifyCertChain: additional trusted certs, running base class verify");
    auto base = OpenSSLPlatformVerifier::VerifyCertChain(used_staple, scts);
    if (base.Ok()) {
      WBTLS_ROUTINE("VerifyCertChain: additional trusted certs, base class verify success");
      return base;
    }
    if (isRevocationError(base.GetError())) {
      WBTLS_ROUTINE("VerifyCertChain: additional trusted certs, base class revoke");
      return base.GetError();
    }
    WBTLS_ROUTINE("VerifyCertChain: additional trusted certs error: " + base.GetError()->Message());
  }

  WBTLS_ROUTINE("VerifyCertChain: running Windows API validation");
  SYSTEMTIME now{};
  GetSystemTime(&now);
  WBTLS_ROUTINE("VerifyCertChain: system time: " + std::to_string(now.wYear) + "-" + std::to_string(now.wMonth) +
                "-" + std::to_string(now.wDay) + " " + std::to_string(now.wHour) + ":" +
                std::to_string(now.wMinute) + "." + std::to_string(now.wSecond));

  auto leaf = createLeafCertContext();
  if (leaf.IsError()) return leaf.GetError();
  PCCERT_CONTEXT leaf_context = leaf.Value();
  ScopeGuard free_leaf([leaf_context] { CertFreeCertificateContext(leaf_context); });

  const DWORD flags = WindowsChainFlags(mode, !used_staple.empty());
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = const_cast<LPSTR*>(kServerAuthUsage);
  para.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  FILETIME resync{};
  if ((mode == OCSPMode::OfflineOnly || mode == OCSPMode::AllAvailable) && !used_staple.empty()) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(used_staple.size()),
                         reinterpret_cast<BYTE*>(const_cast<char*>(used_staple.data()))};
    if (!CertSetCertificateContextProperty(leaf_context, CERT_OCSP_RESPONSE_PROP_ID,
                                           CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG, &blob)) {
      return MakeError("failed to set OCSP response");
    }
    // Information cached before this moment is not used, so an older cached status cannot stand in
    // for the staple. para keeps the address, so resync has to outlive the chain call.
    GetSystemTimeAsFileTime(&resync);
    para.pftCacheResync = &resync;
  }
  FILETIME chain_time{};
  const FILETIME* when = nullptr;
  if (auto seconds = config_.VerificationTime()) {
    chain_time = UnixSecondsToFileTime(*seconds);
    when = &chain_time;
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf_context, when, leaf_context->hCertStore, &para, flags, nullptr, &chain)) {
    return MakeError("error creating cert chain");
  }
  ScopeGuard free_chain([chain] { CertFreeCertificateChain(chain); });

  wchar_t no_name[] = L"";
  // The ignore flag leaves the host name out of this policy check, so success here says nothing
  // about the name.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), AUTHTYPE_SERVER, SECURITY_FLAG_IGNORE_CERT_CN_INVALID, no_name};
  CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // A true return only means that the policy could be evaluated; the verdict on the chain is in
  // status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return MakeError("error verifying cert chain");
  }
  VerifySuccess success;
  auto handled = handleVerifyResult(success, status.dwError, used_staple);
  if (handled.IsError()) return handled.GetError();
  auto filled = chainFromChainContext(success, chain);
  if (filled.IsError()) return filled.GetError();
  return success;
}

Status WindowsPlatformVerifier::handleVerifyResult(VerifySuccess& success, DWORD status, const Bytes& staple) {
  // Assumes a check was made whenever the mode asks for one; the offline codes below take that
  // back.
  success.revocation_status = config_.OCSPMode() != OCSPMode::Disabled ? kRevocationChecked : kRevocationNotChecked;
  if (status == 0) return OkStatus();
  // Codes appear in decimal in logs and messages: CERT_E_EXPIRED, 0x800B0101, reads 2148204801.
  const std::string code = std::to_string(status);
  WBTLS_WARNING("handleVerifyResult: status: " + code);
  switch (status) {
    case CRYPT_E_NO_REVOCATION_CHECK:
    case CRYPT_E_REVOCATION_OFFLINE:
      WBTLS_WARNING("failed to check revocation status: " + code);
      success.revocation_status = kRevocationNotChecked;
      // Without a staple an unreachable revocation source is accepted as not checked; a staple
      // that still leaves Windows without an answer is an error.
      if (staple.empty()) return OkStatus();
      return MakeOCSPError(OCSPError::kMalformed, "code: " + code);
    case CRYPT_E_REVOKED:
      return MakeRevokedError();
    case 0x80090322:  // SEC_E_WRONG_PRINCIPAL
    case CERT_E_CN_NO_MATCH:
      return MakeHostnameError();
    case 0x80090325:  // SEC_E_UNTRUSTED_ROOT
    case TRUST_E_CERT_SIGNATURE:
    case CERT_E_UNTRUSTEDROOT:
      return MakeUntrustedIssuerError();
    case 0x80090328:  // SEC_E_CERT_EXPIRED
    case CERT_E_EXPIRED:
      return MakeExpiredError();
    case CERT_E_WRONG_USAGE:
      return MakeInvalidPurposeError();
    case 0x80090327:  // SEC_E_CERT_UNKNOWN
    case 0x800B0103:  // CERT_E_ROLE
      return MakeVerifierError(VerifierError::kGenericCode, "certificate invalid");
    default:
      return MakeVerifierError(VerifierError::kGenericCode, "certificate verification failed: " + code);
  }
}

}  // namespace wbtls
