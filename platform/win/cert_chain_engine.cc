// CertGetCertificateChain and CertVerifyCertificateChainPolicy on OpenSSL.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "settings/settings.h"
#include "win/cert_internal.h"
#include "win/cert_ocsp.h"

namespace platform::wincert {
namespace {

// The setting that names a CA file as the trust location; the folder is used when it is unset.
constexpr char kCaFileKey[] = "tls.ca_file";
constexpr char kDefaultCaFolder[] = "/etc/ssl/certs";
// URL-retrieval time-out when the caller gives none.
constexpr DWORD kDefaultUrlTimeoutMs = 15000;
// OpenSSL counts only the intermediates against this depth, neither the leaf nor the trust anchor.
constexpr int kMaxDepth = 10;
// 100 ns units from 1601-01-01 to 1970-01-01, and per second.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;
constexpr DWORD kRevocationCheckFlags = CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

// The system store of each trust location, built once and shared read-only.
std::mutex g_system_stores_mutex;
std::map<std::string, std::shared_ptr<X509_STORE>> g_system_stores;

// Takes the security level from a default TLS context, so chains are held to the same key and
// signature strength as default TLS connections. It is read once per process, and level 2 is used
// if no context can be made.
int SecurityLevel() {
  static const int level = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int found = ctx != nullptr ? SSL_CTX_get_security_level(ctx) : -1;
    SSL_CTX_free(ctx);
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return found >= 0 ? found : 2;
  }();
  return level;
}

// Looks up the store by its current location, so a changed setting takes effect at the next call
// while stores already handed out stay alive through their shared pointers. The prefix keeps files
// and folders apart in the map: an unset setting gives "dir:/etc/ssl/certs", and "/a/ca.pem" gives
// "file:/a/ca.pem".
std::shared_ptr<X509_STORE> SystemStore() {
  std::string file = platform::settings::GetString(kCaFileKey);
  std::string location = file.empty() ? std::string("dir:") + kDefaultCaFolder : "file:" + file;
  // Held through the load as well, so two first callers cannot both build the store for one
  // location.
  std::lock_guard<std::mutex> lock(g_system_stores_mutex);
  auto found = g_system_stores.find(location);
  if (found != g_system_stores.end()) return found->second;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  int loaded = file.empty() ? X509_STORE_load_path(store.get(), kDefaultCaFolder)
                            : X509_STORE_load_file(store.get(), file.c_str());
  ERR_clear_error();
  // A location that fails to load is cached as an empty store. Chain building then still works,
  // but finds no trust anchor, and the failure shows up in the trust bits instead of as a failed
  // call.
  if (loaded != 1) store.reset(X509_STORE_new(), X509_STORE_free);  // nothing trusted
  g_system_stores[location] = store;
  return store;
}

// The trust error bit of an OpenSSL verification error.
DWORD TrustBit(int error) {
  // Several OpenSSL errors share one bit, so the exact cause is lost here. An error without a case
  // of its own falls to the signature bit, which the policy check ranks first, so an unfamiliar
  // problem is never dropped.
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    // This bit also makes CertGetCertificateChain try to download the missing issuer.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
      return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    default:  // bad or weak signatures and keys, malformed certificates
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  }
}

// Collects the errors of one verification. It lives on BuildOnce's stack and is reached from the
// callback through the context's ex-data, so concurrent builds do not mix their results.
struct Recorder {
  std::map<int, DWORD> bits;  // by depth
};

// The ex-data slot is process-wide and must be reserved exactly once, before the first context
// stores its recorder; -1 means not yet reserved.
int g_recorder_index = -1;
std::once_flag g_recorder_once;

// Records every problem and lets the build go on, so the chain carries all of them.
int RecordingCallback(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL also calls back for certificates that pass; those leave no entry.
  if (ok == 1) return 1;
  auto* recorder = static_cast<Recorder*>(X509_STORE_CTX_get_ex_data(ctx, g_recorder_index));
  if (recorder != nullptr) {
    // One certificate can fail in several ways, so the bits accumulate: an expired certificate
    // with an unsupported name constraint keeps both.
    recorder->bits[X509_STORE_CTX_get_error_depth(ctx)] |= TrustBit(X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

// The result of one build. A key in the bits is an OpenSSL depth, which equals the position in the
// chain: 0 is the leaf, 1 its issuer. A depth without an entry has no recorded problem. Revocation
// results are added to the same map later.
struct Built {
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
  std::map<int, DWORD> bits;
};

// Runs one OpenSSL verification and returns the chain it reached together with the problems found,
// even when verification fails. The untrusted certificates only help to find a path; trust comes
// from the store. The returned chain holds its own references and always contains at least the
// leaf, which callers rely on when they take its last element.
Built BuildOnce(X509_STORE* store, X509* leaf, const std::vector<std::shared_ptr<X509>>& untrusted,
                const FILETIME* time, bool server_usage) {
  std::call_once(g_recorder_once, [] {
    g_recorder_index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  Built built;
  Recorder recorder;
  STACK_OF(X509)* stack = sk_X509_new_null();
  // The stack borrows these pointers without adding references, so it is later freed with
  // sk_X509_free, which leaves the certificates alone.
  for (const auto& cert : untrusted) sk_X509_push(stack, cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, stack) == 1) {
    X509_STORE_CTX_set_ex_data(ctx, g_recorder_index, &recorder);
    X509_STORE_CTX_set_verify_cb(ctx, RecordingCallback);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_depth(param, kMaxDepth);
    X509_VERIFY_PARAM_set_auth_level(param, SecurityLevel());
    // Without this purpose OpenSSL does not check that the leaf may act as a TLS server.
    if (server_usage) X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (time != nullptr) {
      uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
      // Signed arithmetic lets dates before 1970 come out negative. For example,
      // 116444736010000000 ticks minus the epoch leaves 10000000, which is 1 second after 1970
      // began. With no time given, OpenSSL uses the current time.
      int64_t seconds = (static_cast<int64_t>(ticks) - static_cast<int64_t>(kFileTimeUnixEpoch)) /
                        static_cast<int64_t>(kFileTimeUnitsPerSecond);
      X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(seconds));
    }
    X509_verify_cert(ctx);
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      // Each certificate gets its own reference, because freeing the returned stack below drops
      // the references that came with it.
      X509_up_ref(cert);
      built.chain.emplace_back(cert, X509_free);
    }
    sk_X509_pop_free(chain, X509_free);
  } else {
    // A context that could not be set up must not look like a good chain, so the leaf is marked
    // bad.
    recorder.bits[0] |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  }
  if (built.chain.empty()) {
    X509_up_ref(leaf);
    built.chain.emplace_back(leaf, X509_free);
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(stack);
  ERR_clear_error();
  built.bits = recorder.bits;
  return built;
}

// Tests the values and not just whether the map is empty, because an entry may hold zero.
bool Clean(const Built& built) {
  for (const auto& [depth, bits] : built.bits) {
    if (bits != 0) return false;
  }
  return true;
}

// OpenSSL takes the first certificate that can issue the next one and does not go back: where a
// CA comes twice (cross-signed by an old root that is not trusted, and by a trusted one), a build
// that took the wrong one fails although a good chain exists. A build that fails is made again
// without each certificate of the additional store it used, from the top down; the first clean
// chain wins, else the first build stands.
Built BuildTryingEachIssuer(X509_STORE* store, X509* leaf, const std::vector<std::shared_ptr<X509>>& untrusted,
                            const FILETIME* time, bool server_usage) {
  Built first = BuildOnce(store, leaf, untrusted, time, server_usage);
  if (Clean(first)) return first;
  // Counts down from the top certificate and stops before the leaf: a chain of 3 tries positions 2
  // and 1, and a chain of 1 tries nothing.
  for (size_t i = first.chain.size(); i-- > 1;) {
    std::vector<std::shared_ptr<X509>> others;
    for (const auto& cert : untrusted) {
      if (X509_cmp(cert.get(), first.chain[i].get()) != 0) others.push_back(cert);
    }
    // Nothing was removed, so this certificate came from the trusted store, and building again
    // would give the same result.
    if (others.size() == untrusted.size()) continue;  // not from the additional store
    Built again = BuildOnce(store, leaf, others, time, server_usage);
    if (Clean(again)) return again;
  }
  return first;
}

// Finds out whether the caller asked for the server-authentication usage among its requested ones.
// Missing parameters or an empty list answer false, and the build then checks no purpose.
bool RequestsServerUsage(const CERT_CHAIN_PARA* para) {
  if (para == nullptr) return false;
  const CERT_ENHKEY_USAGE& usage = para->RequestedUsage.Usage;
  for (DWORD i = 0; i < usage.cUsageIdentifier && usage.rgpszUsageIdentifier != nullptr; ++i) {
    if (usage.rgpszUsageIdentifier[i] != nullptr &&
        std::strcmp(usage.rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) {
      return true;
    }
  }
  return false;
}

// The revocation bits of certificate `index` of the chain.
DWORD RevocationBits(const Built& built, size_t index, const std::string* staple, bool cache_only, X509_STORE* store,
                     std::chrono::steady_clock::time_point deadline) {
  // The caller must make sure that a certificate follows at index + 1, since an OCSP answer is
  // checked against the issuer.
  X509* cert = built.chain[index].get();
  X509* issuer = built.chain[index + 1].get();
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Hands over the chain above the leaf, again as borrowed pointers, for checking the response.
  for (size_t i = 1; i < built.chain.size(); ++i) sk_X509_push(chain, built.chain[i].get());
  OcspVerdict verdict = OcspVerdict::kUnusable;
  bool asked = false;
  if (staple != nullptr) {
    verdict = CheckOcspResponse(*staple, cert, issuer, chain, store);
    asked = true;
  }
  // A stapled response that settles the question saves the network request; an unusable one falls
  // through to the responder named in the certificate. Cache-only mode never reaches the network
  // here.
  if (verdict == OcspVerdict::kUnusable && !cache_only && !AiaUri(cert, NID_ad_OCSP).empty()) {
    verdict = CheckOcspResponse(FetchOcspResponse(cert, issuer, deadline), cert, issuer, chain, store);
    asked = true;
  }
  sk_X509_free(chain);
  switch (verdict) {
    case OcspVerdict::kGood:
      return CERT_TRUST_NO_ERROR;
    case OcspVerdict::kRevoked:
      return CERT_TRUST_IS_REVOKED;
    case OcspVerdict::kUnusable:
      break;
  }
  // Nowhere to ask is "no check"; a source that gave nothing usable is "offline".
  return asked || cache_only ? (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION)
                             : CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
}

// Undoes the allocations of CertGetCertificateChain, so the two must change together: arrays made
// with new[] need delete[], and each element's certificate context is released before the element
// itself.
void FreeChain(CERT_CHAIN_CONTEXT* context) {
  if (context == nullptr) return;
  for (DWORD c = 0; c < context->cChain; ++c) {
    CERT_SIMPLE_CHAIN* simple = context->rgpChain[c];
    for (DWORD e = 0; e < simple->cElement; ++e) {
      CertFreeCertificateContext(simple->rgpElement[e]->pCertContext);
      delete simple->rgpElement[e];
    }
    delete[] simple->rgpElement;
    delete simple;
  }
  delete[] context->rgpChain;
  delete context;
}

}  // namespace
}  // namespace platform::wincert

using namespace platform::wincert;

// Builds the chain, completes it by download if an issuer is missing, adds revocation results and
// copies everything into Windows structures. A return of 1 only means that a chain context was
// made; problems with the certificates are in its TrustStatus, which the caller must examine. The
// caller releases the result with CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additional_store, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain_context) {
  (void)engine;
  (void)reserved;
  if (context == nullptr || chain_context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<X509_STORE> store = SystemStore();
  if (!store) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.get()), SecurityLevel());
  // A zero time-out counts as not given and selects the default of 15 seconds.
  DWORD timeout = para != nullptr && para->dwUrlRetrievalTimeout != 0 ? para->dwUrlRetrievalTimeout
                                                                       : kDefaultUrlTimeoutMs;
  // One budget for every retrieval of this call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  X509* leaf = Impl(context)->x509.get();
  std::vector<std::shared_ptr<X509>> untrusted;
  for (const auto& cert : StoreCertificates(additional_store)) {
    // The leaf is passed to the build separately, so a copy of it in the additional store is left
    // out of the issuer candidates.
    if (X509_cmp(cert.get(), leaf) != 0) untrusted.push_back(cert);
  }
  const bool server_usage = RequestsServerUsage(para);
  Built built = BuildTryingEachIssuer(store.get(), leaf, untrusted, time, server_usage);
  // A missing issuer is fetched from the last certificate's CA-issuers address, once.
  bool partial = false;
  // The missing issuer may be recorded at any depth, so all entries are searched.
  for (const auto& [depth, bits] : built.bits) partial = partial || (bits & CERT_TRUST_IS_PARTIAL_CHAIN) != 0;
  if (partial) {
    std::string url = AiaUri(built.chain.back().get(), NID_ad_ca_issuers);
    std::string der = url.empty() ? "" : HttpGet(url, deadline);
    // d2i_X509 advances the pointer it is given, so it works on a separate variable. An answer
    // that is not a DER certificate yields null, and the first build stands.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* fetched = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    if (fetched != nullptr) {
      // The downloaded certificate joins the untrusted ones: it can bridge a gap but still has to
      // lead to an anchor in the store. If two issuers in a row are missing, the chain remains
      // partial, since this step is not repeated.
      untrusted.emplace_back(fetched, X509_free);
      built = BuildTryingEachIssuer(store.get(), leaf, untrusted, time, server_usage);
    }
  }

  std::string staple;
  const bool has_staple = GetProperty(context, CERT_OCSP_RESPONSE_PROP_ID, &staple);
  // Any of the three flags starts the leaf's check. A chain of one certificate is skipped because
  // it has no issuer to verify an answer against.
  if ((flags & kRevocationCheckFlags) != 0 && built.chain.size() >= 2) {
    const bool cache_only = (flags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) != 0;
    built.bits[0] |= RevocationBits(built, 0, has_staple ? &staple : nullptr, cache_only, store.get(), deadline);
    if ((flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0) {
      // Stops before the last certificate, which has no issuer in the chain, so both whole-chain
      // flags act alike here. In a chain of 3 only position 1 is checked.
      for (size_t i = 1; i + 1 < built.chain.size(); ++i) {
        // An intermediate without a responder address gets no revocation bit at all, unlike the
        // leaf, which is marked unknown in that case.
        if (AiaUri(built.chain[i].get(), NID_ad_OCSP).empty()) continue;
        built.bits[static_cast<int>(i)] |= RevocationBits(built, i, nullptr, cache_only, store.get(), deadline);
      }
    }
  }

  auto* result = new CERT_CHAIN_CONTEXT{};
  result->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  result->cChain = 1;
  result->rgpChain = new PCERT_SIMPLE_CHAIN[1];
  auto* simple = new CERT_SIMPLE_CHAIN{};
  simple->cbSize = sizeof(CERT_SIMPLE_CHAIN);
  simple->cElement = static_cast<DWORD>(built.chain.size());
  simple->rgpElement = new PCERT_CHAIN_ELEMENT[built.chain.size()];
  result->rgpChain[0] = simple;
  for (size_t i = 0; i < built.chain.size(); ++i) {
    auto* element = new CERT_CHAIN_ELEMENT{};
    element->cbSize = sizeof(CERT_CHAIN_ELEMENT);
    // The first call only measures the encoding; the second writes it and advances its output
    // pointer, hence the separate variable.
    int n = i2d_X509(built.chain[i].get(), nullptr);
    std::string der(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (n > 0) i2d_X509(built.chain[i].get(), &out);
    element->pCertContext = n > 0 ? NewContext(der, built.chain[i]) : nullptr;
    auto bits = built.bits.find(static_cast<int>(i));
    element->TrustStatus.dwErrorStatus = bits == built.bits.end() ? 0 : bits->second;
    simple->rgpElement[i] = element;
    // The chain's status is the union of its elements' bits, so the policy check need not visit
    // each element.
    simple->TrustStatus.dwErrorStatus |= element->TrustStatus.dwErrorStatus;
  }
  result->TrustStatus = simple->TrustStatus;
  *chain_context = result;
  return 1;
}

// The chain context is handed out as const but was allocated here as a mutable object, so the cast
// is valid. Null is accepted and does nothing.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain_context) {
  FreeChain(const_cast<CERT_CHAIN_CONTEXT*>(chain_context));
}

namespace {
// Any broken name constraint of the chain: the policy reports them all as one invalid name.
constexpr DWORD kNameConstraintBits = CERT_TRUST_INVALID_NAME_CONSTRAINTS |
                                      CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                                      CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                                      CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
}  // namespace

// Turns the trust bits into a single error code and then checks the server name. A return of 1
// means the check was carried out, not that the chain passed: the verdict is in status->dwError,
// where 0 is success. Only unusable arguments return 0.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain_context,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status) {
  // The policy is compared as a pointer value, not as text.
  if (policy != CERT_CHAIN_POLICY_SSL || chain_context == nullptr || status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  status->dwError = 0;
  // -1 means that no particular chain or element is to blame. Only the chain index is filled in
  // below; the element index stays -1.
  status->lChainIndex = -1;
  status->lElementIndex = -1;
  const DWORD bits = chain_context->TrustStatus.dwErrorStatus;
  // One status by precedence: a revoked chain never looks merely untrusted.
  const std::pair<DWORD, DWORD> precedence[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
      {kNameConstraintBits, CERT_E_INVALID_NAME},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK},
  };
  // The first matching row wins, so row order is part of the behaviour: a chain both expired and
  // revoked reports CRYPT_E_REVOKED, and one both expired and without a trusted root reports
  // CERT_E_UNTRUSTEDROOT. A name mismatch is looked for only when no row matches.
  for (const auto& [bit, code] : precedence) {
    if ((bits & bit) != 0) {
      status->dwError = code;
      status->lChainIndex = 0;
      return 1;
    }
  }
  // The server name, unless the caller checks it itself.
  const auto* ssl = para != nullptr ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara)
                                    : nullptr;
  // Without a server name, or with the ignore flag set, the name is not compared and the status
  // stays 0.
  if (ssl != nullptr && ssl->pwszServerName != nullptr && ssl->pwszServerName[0] != L'\0' &&
      (ssl->fdwChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0 && chain_context->cChain > 0 &&
      chain_context->rgpChain[0]->cElement > 0) {
    std::string name;
    for (const wchar_t* c = ssl->pwszServerName; *c != L'\0'; ++c) name += static_cast<char>(*c & 0x7f);
    X509* leaf = Impl(chain_context->rgpChain[0]->rgpElement[0]->pCertContext)->x509.get();
    // A wildcard matches only as the whole leftmost label.
    if (X509_check_host(leaf, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1 &&
        X509_check_ip_asc(leaf, name.c_str(), 0) != 1) {
      // Reached only when the name matches neither as a host name nor as an IP address, so a
      // caller may connect by either.
      status->dwError = CERT_E_CN_NO_MATCH;
    }
    ERR_clear_error();
  }
  return 1;
}
