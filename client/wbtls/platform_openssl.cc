/*
 * Builds a chain from the peer's certificates to a trust pool with OpenSSL, filling in missing
 * intermediates when allowed. VerifyCertChain makes the pool and one X509 store from it, and
 * buildAndVerifyStoreAll tries that store in passes that differ only in where intermediates come
 * from. The passes keep state in aia_chain_ and aia_cache_hits_, so one object must not run two
 * verifications at once. Fetched intermediates go to a process-wide memory cache under a mutex
 * and, if a path is configured, to a disk cache. The chain OpenSSL accepted, not the presented
 * one, then goes to the OCSP check.
 */
#include "wbtls/platform_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "wbtls/hash.h"
#include "wbtls/http.h"
#include "wbtls/lru_cache.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

// Intermediates fetched over AIA, by CA-issuers URL; shared by every verifier, never cleared.
std::mutex g_aia_cache_mutex;
LRUCache<std::string, Certificate> g_aia_memory_cache(kVerificationCacheCapacity);

// Bytes of SHAKE128 output in a disk-cache key.
constexpr size_t kAIACacheKeyDigestBytes = 8;

// kAIANone has to come first: its pass sets first_error, which buildAndVerifyStoreAll returns when
// no pass succeeds.
constexpr int32_t kAIAPasses[] = {kAIANone, kAIAFull, kAIAOnlineOnly};

}  // namespace

const char* AIAModeName(int32_t mode) {
  switch (mode) {
    case kAIANone:
      return "NONE";
    case kAIAFull:
      return "FULL";
    case kAIAOnlineOnly:
      return "ONLINEONLY";
    default:
      return "???";
  }
}

// The digest gives a key of fixed length without the slashes of a URL: 8 bytes are 64 bits, which
// at 6 bits a character take 11 characters without padding.
ErrorOrResult<std::string> aiaCacheKey(const std::string& url) {
  auto digest = Hash(url, kAIACacheKeyDigestBytes, kHashSHAKE128);
  if (digest.IsError()) return digest.GetError();
  return base64::EncodeURL(digest.Value());
}

int VerificationSecurityLevel() {
  static const int level = [] {
    UniqueSSLCtx ctx(SSL_CTX_new(TLS_client_method()));
    // A failed SSL_CTX_new gives -1, which becomes 2 below; clearing the queue keeps its error
    // from being read as the cause of a later OpenSSL failure on this thread.
    int found = ctx ? SSL_CTX_get_security_level(ctx.get()) : -1;
    ERR_clear_error();
    // Without a context to ask, OpenSSL's own default for TLS.
    return found >= 0 ? found : 2;
  }();
  return level;
}

OpenSSLPlatformVerifier::OpenSSLPlatformVerifier(const CertificateChain& peer_chain, const TLSConfig& config,
                                                 ConnInfo* conn_info, int32_t purpose, int32_t online_ocsp_allowed)
    : TLSConfigified(config),
      peer_chain_(peer_chain),
      conn_info_(conn_info),
      purpose_(purpose),
      online_ocsp_allowed_(online_ocsp_allowed) {
  // With no path disk_cache_ stays null, which tryAIACache and updateAIACache test before use.
  if (!config_.AIACachePath().empty()) {
    disk_cache_ = std::make_shared<DiskLRU>(config_.AIACachePath(), "aia", kAIADiskCacheEntries);
  }
}

Status OpenSSLPlatformVerifier::addRootCerts(CertPool& pool) {
  (void)pool;
  return OkStatus();
}

ErrorOrResult<IPlatformVerifier::VerifySuccess> OpenSSLPlatformVerifier::VerifyCertChain(
    const Bytes& staple, const std::vector<Bytes>& scts) {
  (void)scts;
  WBTLS_ROUTINE(std::string("VerifyCertChain: verifying cert chain: has ocsp: ") + (staple.empty() ? "0" : "1"));
  auto pool = makeTrustPool();
  if (pool.IsError()) return pool.GetError();
  auto store = pool.Value().ToX509Store();
  if (store.IsError()) return store.GetError();
  // Stores verify at the TLS security level; OCSP_basic_verify's own contexts take it from here.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.Value().get()), VerificationSecurityLevel());
  auto ctx = buildAndVerifyStoreAll(pool.Value(), store.Value().get());
  if (ctx.IsError()) {
    WBTLS_ERROR("VerifyCertChain: verify failed: " + ctx.GetError()->Message());
    return ctx.GetError();
  }
  WBTLS_ROUTINE("VerifyCertChain: verify success");
  auto verified = CertificateChain::FromX509Stack(X509_STORE_CTX_get0_chain(ctx.Value().ctx.get()));
  if (verified.IsError()) return verified.GetError();
  VerifySuccess success;
  success.platform_ct_result = 0;
  success.verified_chain = verified.Value();
  if (config_.OCSPMode() != OCSPMode::Disabled) {
    auto revocation = verifyOCSP(staple, verified.Value(), store.Value().get());
    if (revocation.IsError()) {
      WBTLS_ERROR("VerifyCertChain: OCSP verify failed: " + revocation.GetError()->Message());
      return revocation.GetError();
    }
    success.revocation_status = revocation.Value();
  } else {
    WBTLS_ROUTINE("OCSP checking disabled, skipping verify call");
    success.revocation_status = kRevocationNotChecked;
  }
  return success;
}

ErrorOrResult<CertPool> OpenSSLPlatformVerifier::makeTrustPool() {
  CertPool pool;
  // Roots go in first because an override may assign the whole pool, as the bundled verifier does;
  // the additional certificates would be lost if added earlier.
  auto roots = addRootCerts(pool);
  if (roots.IsError()) return roots.GetError();
  if (auto additional = config_.AdditionalTrustedCerts()) {
    for (const auto& cert : additional->Certificates()) pool.Add(cert);
  }
  return pool;
}

// With fetching on and an issuer missing, NONE fails, FULL may use one cached certificate and
// still fail, and ONLINEONLY then fetches that certificate afresh. Success in any pass ends the
// loop.
ErrorOrResult<OpenSSLPlatformVerifier::StoreContext> OpenSSLPlatformVerifier::buildAndVerifyStoreAll(
    const CertPool& pool, X509_STORE* store) {
  ErrorPtr first_error;
  for (int32_t mode : kAIAPasses) {
    aia_cache_hits_ = 0;
    auto result = verifyStoreWithMode(pool, store, mode);
    if (result.Ok()) {
      WBTLS_ROUTINE(std::string("buildAndVerifyStoreAll: AIAMode: ") + AIAModeName(mode) + " verify success");
      return result;
    }
    WBTLS_ERROR(std::string("buildAndVerifyStoreAll: AIAMode: ") + AIAModeName(mode) +
                " verify failed: " + result.GetError()->Message());
    if (mode == kAIANone) {
      first_error = result.GetError();
      if (!config_.FetchIntermediates()) {
        WBTLS_ROUTINE("buildAndVerifyStoreAll: not configured for AIA fetch, early out");
        break;
      }
      // Fetching can only supply absent certificates, so a chain refused for another reason ends
      // here.
      if (!ErrorIs<MissingCertError>(first_error)) {
        WBTLS_ROUTINE("buildAndVerifyStoreAll: not a missing cert error, early out");
        break;
      }
    } else if (mode == kAIAFull && aia_cache_hits_ == 0) {
      // Zero hits means that the FULL pass already asked the network for whatever it lacked, so
      // ONLINEONLY would only repeat it.
      WBTLS_ROUTINE("buildAndVerifyStoreAll: no cache hits from FULL pass, early out");
      break;
    }
  }
  // Errors of later passes are only logged; the caller sees the one for the chain as presented.
  return first_error;
}

ErrorOrResult<OpenSSLPlatformVerifier::StoreContext> OpenSSLPlatformVerifier::verifyStoreWithMode(
    const CertPool& pool, X509_STORE* store, int32_t mode) {
  // Each fetching pass replaces aia_chain_, so certificates from a cached pass do not carry over
  // into ONLINEONLY.
  if (mode != kAIANone) aia_chain_ = fetchAllIntermediates(pool, mode);
  auto context = makeStoreCtx(store, mode == kAIANone ? peer_chain_ : aia_chain_);
  if (context.IsError()) return context.GetError();
  if (X509_verify_cert(context.Value().ctx.get()) == 1) return context;
  int code = X509_STORE_CTX_get_error(context.Value().ctx.get());
  // The verify code is kept in the context, not in the error queue, so clearing the queue loses
  // nothing.
  ERR_clear_error();
  return ErrorFromX509VerifyCode(code);
}

ErrorOrResult<OpenSSLPlatformVerifier::StoreContext> OpenSSLPlatformVerifier::makeStoreCtx(
    X509_STORE* store, const CertificateChain& untrusted) {
  // The context only borrows the stack, so both travel together; members are destroyed in reverse
  // order, which releases ctx before the stack it points to.
  StoreContext context;
  context.untrusted_chain = untrusted;
  auto stack = context.untrusted_chain.ToX509Stack();
  if (stack.IsError()) return stack.GetError();
  context.untrusted = stack.TakeValue();
  context.ctx = std::shared_ptr<X509_STORE_CTX>(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context.ctx) return MakeError("unable to create store context");
  if (X509_STORE_CTX_init(context.ctx.get(), store, nullptr, nullptr) != 1) {
    return MakeError("unable to init store context");
  }
  // The target is the presented leaf in every pass. It cannot be taken from the untrusted list,
  // since fetchAllIntermediates may leave it out.
  auto leaf = peer_chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  // The leaf is kept alive by the untrusted chain's copy when it is in it, else by the peer chain.
  X509_STORE_CTX_set_cert(context.ctx.get(), leaf.Value().X509().get());
  X509_STORE_CTX_set0_untrusted(context.ctx.get(), context.untrusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.ctx.get());
  if (param == nullptr) return MakeError("no param on store ctx");
  int purpose = purpose_ == kPurposeClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
  if (X509_VERIFY_PARAM_set_purpose(param, purpose) != 1) return MakeError("failed to set store ctx purpose");
  X509_VERIFY_PARAM_set_depth(param, kMaxVerifyDepth);
  X509_VERIFY_PARAM_set_auth_level(param, VerificationSecurityLevel());
  // If no time is configured, OpenSSL checks validity dates against the current time.
  if (auto when = config_.VerificationTime()) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*when));
  return context;
}

// Gathers the untrusted certificates for a fetching pass. Only the presented certificates are
// walked, so the issuer of a fetched certificate is not fetched in turn.
CertificateChain OpenSSLPlatformVerifier::fetchAllIntermediates(const CertPool& pool, int32_t mode) {
  const CertificateChain chain = peer_chain_;
  if (chain.Empty()) return CertificateChain();
  CertPool work;
  for (const auto& cert : chain.Certificates()) {
    if (!pool.ContainsSubject(cert.Issuer())) work.Add(cert);
  }
  // One budget for every fetch of this pass: a chain full of dead addresses cannot hold the
  // handshake for longer.
  const io::Deadline budget(kAIAPassBudgetMs);
  int reqs = 0;
  for (const auto& cert : chain.Certificates()) {
    const std::string url = cert.CAIssuersURL();
    // work grows during the loop, so two certificates with the same issuer cost one fetch when the
    // first brings that issuer in.
    if (work.ContainsSubject(cert.Issuer()) || pool.ContainsSubject(cert.Issuer()) || url.empty()) continue;
    auto cached = tryAIACache(url, mode);
    if (cached.Ok()) {
      ++aia_cache_hits_;
      WBTLS_ROUTINE("fetchAllIntermediates: cache hit: " + url + " subj: " + cached.Value().Subject().DebugSummary() +
                    " cache hits: " + std::to_string(aia_cache_hits_));
      work.Add(cached.Value());
      continue;
    }
    WBTLS_ROUTINE("fetchAllIntermediates: cache miss: " + cached.GetError()->Message());
    ++reqs;
    if (budget.Expired()) {
      WBTLS_WARNING("fetchAllIntermediates: unable to get certificate: uri: " + url +
                    " name: " + cert.Issuer().DebugSummary() + " err: AIA time budget spent");
      continue;
    }
    // The deadline is shared: if one fetch takes 3000 of the 5000 ms, the remaining fetches have
    // 2000 ms between them.
    auto fetched = http::GetCertificate(url, budget);
    if (fetched.IsError()) {
      WBTLS_WARNING("fetchAllIntermediates: unable to get certificate: uri: " + url +
                    " name: " + cert.Issuer().DebugSummary() + " err: " + fetched.GetError()->Message());
      continue;
    }
    WBTLS_ROUTINE("fetchAllIntermediates: fetched: " + fetched.Value().Subject().DebugSummary());
    work.Add(fetched.Value());
    // ONLINEONLY stores too, so a cached certificate that did not help is replaced by the fresh
    // one under the same URL.
    updateAIACache(url, fetched.Value());
  }
  WBTLS_ROUTINE("fetchAllIntermediates: AIA reqs: " + std::to_string(reqs));
  return CertificateChain(work.Certificates());
}

// Any error here means a miss and leads the caller to a fetch. ONLINEONLY always takes that path,
// even when the URL is cached.
ErrorOrResult<Certificate> OpenSSLPlatformVerifier::tryAIACache(const std::string& url, int32_t mode) {
  if (mode == kAIANone || mode == kAIAOnlineOnly) return MakeError("no caching AIA mode");
  {
    std::lock_guard<std::mutex> lock(g_aia_cache_mutex);
    auto hit = g_aia_memory_cache.Get(url);
    if (hit.has_value()) {
      WBTLS_ROUTINE("tryAIACache: memory cache hit: " + url);
      return *hit;
    }
  }
  WBTLS_ROUTINE("tryAIACache: memory cache miss: " + url);
  if (!disk_cache_) {
    WBTLS_ROUTINE("tryAIACache: no disk cache configured");
    return MakeError("no disk cache available");
  }
  WBTLS_ROUTINE("tryAIACache: attempting disk cache: url: " + url);
  auto key = aiaCacheKey(url);
  if (key.IsError()) return key.GetError();
  auto data = disk_cache_->Get(key.Value());
  if (data.IsError()) {
    WBTLS_ROUTINE("tryAIACache: disk cache miss");
    return MakeError("all cache miss");
  }
  WBTLS_ROUTINE("tryAIACache: disk cache hit");
  // Bytes that do not parse come back as an error, so the caller fetches the certificate and
  // overwrites the entry.
  return Certificate::FromDER(data.Value());
}

// Caching is best effort: the caller already holds the certificate, so a failed key or write is
// logged and the verification goes on.
void OpenSSLPlatformVerifier::updateAIACache(const std::string& url, const Certificate& cert) {
  size_t entries = 0;
  {
    std::lock_guard<std::mutex> lock(g_aia_cache_mutex);
    g_aia_memory_cache.Put(url, cert);
    entries = g_aia_memory_cache.Size();
  }
  WBTLS_ROUTINE("updateAIACache: cached: " + cert.CAIssuersURL() + " cache size: " + std::to_string(entries));
  if (!disk_cache_) {
    WBTLS_ROUTINE("updateAIACache: no disk cache configured");
    return;
  }
  auto key = aiaCacheKey(url);
  if (key.IsError()) {
    WBTLS_ERROR("updateAIACache: failed to make key: " + key.GetError()->Message());
    return;
  }
  auto written = disk_cache_->Put(key.Value(), cert.DER());
  if (written.IsError()) {
    WBTLS_ERROR("updateAIACache: failed to write AIA cache: " + written.GetError()->Message());
    return;
  }
  auto size = disk_cache_->Size();
  WBTLS_ROUTINE("updateAIACache: disk cache success: size: " + (size.Ok() ? std::to_string(size.Value()) : "???"));
}

}  // namespace wbtls
