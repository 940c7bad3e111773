// The verification that runs inside a handshake on a context prepared by `Verifier::Setup`.
//
// The certificate-verify callback only records the chain the server sent; the status callback,
// called once the stapled OCSP response (if any) is known, runs the whole verification and
// decides. Both run on the thread that drives the handshake.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ctime>

#include "wbtls/platform_bundled.h"
#include "wbtls/platform_openssl.h"
#include "wbtls/platform_windows.h"
#include "wbtls/trust_data.h"
#include "wbtls/verifier.h"

namespace wbtls {

namespace {

// The additional trusted certificates check server certificates, with online OCSP allowed.
constexpr int32_t kPurposeServer = 0;
constexpr int32_t kOnlineOCSPAllowed = 1;

// The verifier behind a callback argument; null when none was registered or it went away.
Verifier* VerifierOf(void* arg) {
  if (arg == nullptr) return nullptr;
  // The acquire load pairs with the release store in `~Verifier`: once the verifier is gone, a
  // callback reads null here and refuses the handshake.
  return static_cast<VerifierHandle*>(arg)->verifier.load(std::memory_order_acquire);
}

}  // namespace

// OpenSSL calls this in place of its own chain verification, because `Setup` registers it with
// `SSL_CTX_set_cert_verify_callback`. Returning 0 aborts the handshake.
int Verifier::verify_cb(X509_STORE_CTX* store_ctx, void* arg) {
  Verifier* verifier = VerifierOf(arg);
  if (verifier == nullptr) {
    WBTLS_LOG_ERROR_NO_CONFIG("no verifier found in SSL object, cannot continue");
    return 0;
  }
  return verifier->verifyCallback(store_ctx);
}

// A return of 1 only lets the handshake go on to the status callback; it does not mean the chain
// was accepted. On failure `setStatusAndLogOnError` picks the answer, so the handshake can
// continue with no platform verifier, a case `verifyChain` checks for.
int Verifier::verifyCallback(X509_STORE_CTX* store_ctx) {
  auto trace = StartTrace(__FILE__, __LINE__, "verifyCallback", "");
  // Errors left in the thread's queue by earlier OpenSSL calls would otherwise be read as
  // belonging to this verification.
  ERR_clear_error();
  WBTLS_ROUTINE("verifyCallback: creating platform verifier");
  auto created = createPlatformVerifier(store_ctx);
  if (created.IsError()) return setStatusAndLogOnError(created.GetError());
  return 1;
}

namespace {

// Whether `chain` holds exactly the certificates of `stack`, the same objects in the same order.
// OpenSSL asks about every depth of one handshake with the same stack; the chain's references
// keep those objects alive, so equal addresses are the same certificates.
bool SameCertificates(const CertificateChain& chain, const STACK_OF(X509) * stack) {
  const auto& certs = chain.Certificates();
  // An empty recorded chain counts as different, so the first call of a handshake parses the
  // stack.
  if (stack == nullptr || certs.empty() || static_cast<size_t>(sk_X509_num(stack)) != certs.size()) return false;
  for (size_t i = 0; i < certs.size(); ++i) {
    if (sk_X509_value(stack, static_cast<int>(i)) != certs[i].X509().get()) return false;
  }
  return true;
}

}  // namespace

Status Verifier::createPlatformVerifier(X509_STORE_CTX* store_ctx) {
  // The stack is borrowed from `store_ctx` and must not be freed here.
  const STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store_ctx);
  // The chain of an earlier call of this handshake is kept rather than parsed again.
  if (!SameCertificates(status_->chain_, untrusted)) {
    auto chain = CertificateChain::FromX509Stack(untrusted);
    if (chain.IsError()) return chain.GetError();
    if (chain.Value().Empty()) {
      WBTLS_ERROR("createPlatformVerifier: blank server chain");
      return MakeError("blank server chain");
    }
    // The recorded chain is replaced only once the new one has parsed and is not empty; on either
    // error the former value stays.
    status_->chain_ = chain.TakeValue();
  }
  makePlatformVerifier();
  return OkStatus();
}

// Reads `status_->chain_`, so the chain must be recorded before the call. It runs from
// `createPlatformVerifier` in a full handshake and from `ocspCallback` for a resumed session whose
// chain has to be verified again.
void Verifier::makePlatformVerifier() {
  // The switch has no default: a mode added to the enum needs its own case, or
  // `platform_verifier_` keeps whatever it held before.
  switch (config_.VerificationMode()) {
    case VerificationMode::System:
      WBTLS_ROUTINE("createPlatformVerifier: creating system verifier");
      platform_verifier_ = std::make_unique<WindowsPlatformVerifier>(status_->chain_, config_, status_);
      break;
    case VerificationMode::Bundled:
      WBTLS_ROUTINE("createPlatformVerifier: creating bundled verifier");
      platform_verifier_ = std::make_unique<BundledPlatformVerifier>(status_->chain_, config_, status_);
      break;
    case VerificationMode::AdditionalTrusted:
      WBTLS_ROUTINE("createPlatformVerifier: creating additional trusted (openssl) verifier");
      platform_verifier_ = std::make_unique<OpenSSLPlatformVerifier>(status_->chain_, config_, status_,
                                                                     kPurposeServer, kOnlineOCSPAllowed);
      break;
    case VerificationMode::TrustedCertsExclusive:
      WBTLS_ROUTINE("createPlatformVerifier: (trusted certs exclusive mode) creating always fails verifier");
      platform_verifier_ = std::make_unique<AlwaysFailsPlatformVerifier>();
      break;
  }
}

// Registered by `Setup` as the OCSP status callback. On a client OpenSSL takes a positive return
// as acceptance and 0 as a refusal of the response, which ends the handshake.
int Verifier::ocsp_callback(SSL* ssl, void* arg) {
  Verifier* verifier = VerifierOf(arg);
  if (verifier == nullptr || ssl == nullptr) {
    WBTLS_LOG_ERROR_NO_CONFIG("no verifier found in SSL object, cannot continue");
    return 0;
  }
  // OpenSSL only lends `ssl` to the callback, so a reference is taken for the smart pointer made
  // on the next line.
  SSL_up_ref(ssl);
  return verifier->ocspCallback(WrapSSL(ssl));
}

// Turns the outcome of `verifyChain` into the callback's answer and into `acceptance_`. The two
// differ: a connection may be allowed (answer 1) yet be only `Weaker`, and then its session is not
// marked as verified.
int Verifier::ocspCallback(const SSL_Ptr& ssl) {
  ConnInfo* record = status_;
  auto trace = StartTrace(__FILE__, __LINE__, "ocspCallback", "",
                          [record](int64_t ms) { record->verify_duration_ms_ = ms; });
  // Both fields describe one handshake, so they are reset before any path can return.
  // `tryBundledFallback` may set `weaker_` later on.
  acceptance_ = Acceptance::None;
  weaker_ = false;
  // A resumed handshake carries no certificate message, so the certificate callback has not filled
  // the chain.
  if (status_->chain_.Empty() && SSL_session_reused(ssl.get()) == 1) {
    const uint64_t key = SessionVerifiedKey(SSL_get_session(ssl.get()));
    // Key 0 means the session was not marked. A marked session counts only if it was verified
    // under equal settings: one stored with OCSP disabled carries another key than this verifier
    // when it requires a staple.
    if (key != 0 && key == settings_key_) {
      WBTLS_ROUTINE("ocspCallback: cert chain empty with a re-used session, just returning success");
      acceptance_ = Acceptance::Strict;
      return 1;
    }
    // The session was not verified in full under these settings: verify the chain it kept.
    WBTLS_WARNING("ocspCallback: re-used session not verified under these settings, verifying its chain");
    // The session may still hold the peer's chain from the full handshake. If it is missing or
    // cannot be parsed, `chain_` stays empty and the check below turns that into an error.
    auto kept = CertificateChain::FromX509Stack(SSL_get_peer_cert_chain(ssl.get()));
    if (kept.Ok() && !kept.Value().Empty()) {
      status_->chain_ = kept.TakeValue();
      // The certificate callback did not run, so the platform verifier has to be built here before
      // `verifyChain` needs it.
      makePlatformVerifier();
    }
  }
  int answer = 1;
  Status verified = status_->chain_.Empty() ? Status(MakeError("re-used session without a verified chain"))
                                            : verifyChain(ssl);
  if (verified.IsError()) {
    WBTLS_WARNING("ocspCallback: verify failed, setting status");
    answer = setStatusAndLogOnError(verified.GetError());
    // Verification failed but the answer still allows the connection, for example an error with
    // answer 1. That must not count as strict, or the session would be marked and later resumed
    // without any check.
    weaker_ = answer != 0;
  }
  if (answer == 0) {
    acceptance_ = Acceptance::None;
  } else if (weaker_) {
    acceptance_ = Acceptance::Weaker;
  } else {
    acceptance_ = Acceptance::Strict;
    // Marked only on strict acceptance. `FilterNewSession` hands a session to the owner's store
    // only if it finds this mark, and a later resumption compares the key at the top of this
    // method.
    MarkSessionVerified(ssl.get(), settings_key_);
  }
  logCertChain();
  if (listener_ != nullptr) {
    WBTLS_ROUTINE("ocspCallback: executing verify complete callback: ret: " + std::to_string(answer));
    // Called last, when the acceptance, the session mark and the log are complete, so a listener
    // sees the final state.
    listener_->OnVerifyComplete(answer != 0);
  }
  return answer;
}

Status Verifier::verifySSLConfig(const SSL_Ptr& ssl) {
  // OpenSSL reports 0 when no minimum is set. With TLS 1.2 configured (0x0303, or 771), a
  // connection whose own minimum was reset to 0 gives 771 > 0 and is logged.
  long ssl_min = SSL_get_min_proto_version(ssl.get());
  if (config_.MinTLSVersion() > ssl_min) {
    WBTLS_ERROR("verifySSLConfig: min protocol does not match config: c: " + TLSVersionName(config_.MinTLSVersion()) +
                " ssl: " + std::to_string(ssl_min));
  }
  return OkStatus();
}

// Text for the log only. It shows the machine's clock, not the `VerificationTime` a configuration
// may set.
std::string Verifier::currentTimeText() const {
  // Given a null first argument, `ASN1_TIME_set` allocates a new object, which the unique pointer
  // then owns.
  UniqueASN1Time now(ASN1_TIME_set(nullptr, std::time(nullptr)));
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!now || !bio || ASN1_TIME_print(bio.get(), now.get()) != 1) return "<failed>";
  std::string text;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &text)) return "<failed>";
  return text;
}

// Runs the checks in a fixed order: staple requirements, host name, leaf use, platform verifier
// with its retries, then transparency and revocation policy. The first error returned ends it, and
// `ocspCallback` decides what that error means for the handshake.
Status Verifier::verifyChain(const SSL_Ptr& ssl) {
  (void)verifySSLConfig(ssl);  // a mismatch is logged there and never fails the handshake
  if (!har_provider_) return MakeError("no HAR provider available");
  auto har_result = har_provider_->Provide(ssl.get());
  if (har_result.IsError()) return har_result.GetError();
  const HARRecord& har = har_result.Value();

  const std::optional<int32_t> version = status_->version_;
  WBTLS_ROUTINE("verifyChain: TLS Version: " + ValueOrMessage(status_->GetVersion()));
  WBTLS_ROUTINE("verifyChain: Cipher: " + ValueOrMessage(status_->GetCipher()));
  WBTLS_ROUTINE("verifyChain: ALPN: " + (status_->alpn_.has_value() ? *status_->alpn_ : std::string("(none)")));
  WBTLS_ROUTINE(std::string("verifyChain: IsQUIC: ") + YesNo(status_->is_quic_));
  // TLS 1.3 has no renegotiation, so the flag would say nothing there. An unset version compares
  // unequal and prints the flag.
  WBTLS_ROUTINE(std::string("verifyChain: Secure renegotiation supported: ") +
                (version == kTLS13Version ? "N/A" : YesNo(status_->secure_renegotiation_)));
  WBTLS_ROUTINE("verifyChain: Current time: " + currentTimeText());

  status_->SetStaple(har.ocsp_staple);
  WBTLS_ROUTINE("verifyChain: OCSP staple: " + status_->ocsp_staple_text_);
  if (!har.ocsp_staple.empty()) status_->has_ocsp_staple_ = true;

  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  // Both errors return before the platform verifier runs, so neither the retry without a staple
  // nor the bundled fallback can override a missing staple that was required.
  if (status_->ocsp_staple_.empty()) {
    if (config_.RequireOCSPStaple()) return MakeError(kStapleRequiredText);
    if (leaf.Value().MustStaple()) return MakeOCSPError(OCSPError::kMustStaple);
  }

  WBTLS_ROUTINE("verifyChain: verifying hostname");
  // Host name and leaf use are checked before the platform verifier, and their errors return at
  // once. The bundled fallback is therefore not tried for a wrong name.
  auto host = checkHostname(har);
  if (host.IsError()) return host;
  auto use = checkLeafUse(ssl);
  if (use.IsError()) return use;

  WBTLS_ROUTINE("verifyChain: running platform verifier: has ocsp: " +
                std::string(status_->ocsp_staple_.empty() ? "0" : "1") + " scts: " + std::to_string(har.scts.size()));
  // Null when the certificate callback failed before building one and its error was still let
  // through.
  if (!platform_verifier_) {
    WBTLS_ERROR("verifyChain: no platform verifier configured, maybe an error earlier?");
    return MakeError("no platform verifier available");
  }
  auto result = platform_verifier_->VerifyCertChain(status_->ocsp_staple_, har.scts);
  // A bad staple is dropped only if nothing demanded one: neither the configuration nor the leaf
  // requires it, and the mode is `AllAvailable`. With a must-staple leaf the first error stands.
  if (result.IsError() && !status_->ocsp_staple_.empty() && ErrorIs<OCSPError>(result.GetError()) &&
      !config_.RequireOCSPStaple() && !leaf.Value().MustStaple() && config_.OCSPMode() == OCSPMode::AllAvailable) {
    WBTLS_ROUTINE(
        "verifyChain: VerifyCertChain failed with an OCSP error on a stapled response, retrying without it: err: " +
        result.GetError()->Message());
    status_->staple_retried_ = true;
    // The staple is withheld from this call only; `status_->ocsp_staple_` keeps it for the log and
    // for the bundled fallback.
    result = platform_verifier_->VerifyCertChain(Bytes(), har.scts);
  }
  if (result.IsError() && config_.VerificationMode() == VerificationMode::System) {
    // Comes after the retry, so the fallback judges the error that remains. An empty optional
    // leaves the system verifier's error in place.
    auto fallen = tryBundledFallback(result.GetError(), har);
    if (fallen.has_value()) result = std::move(*fallen);
  }
  if (result.IsError()) {
    ErrorPtr error = result.GetError();
    WBTLS_ERROR("verifyChain: returning error: " + error->Message());
    // A revocation or OCSP error shows that revocation was examined, so the record says checked
    // although the handshake failed.
    if (ErrorIs<RevokedError>(error) || ErrorIs<OCSPError>(error)) status_->revocation_status_ = kRevocationChecked;
    return error;
  }
  // Refers into `result`, which must not be reassigned from here on.
  const IPlatformVerifier::VerifySuccess& success = result.Value();
  auto root = success.verified_chain.Root();
  // From here `chain_` holds the chain the verifier built rather than the one the server sent.
  status_->SetChain(success.verified_chain);
  status_->webpki_root_ = root.Ok() && isWebPKIRoot(root.Value());
  status_->revocation_status_ = success.revocation_status;

  // A broken built-in bundle only matters to the modes that trust it; here it leaves the flag off.
  const auto& pool = builtinRootPool();
  if (pool.IsError()) {
    WBTLS_ERROR("verifyChain: built-in roots unavailable: " + pool.GetError()->Message());
    status_->bundled_root_ = false;
  } else {
    if (root.IsError()) return MakeError("no root certificate on empty chain");
    status_->bundled_root_ = pool.Value().Contains(root.Value());
  }

  WBTLS_ROUTINE("verifyChain: verifying CT");
  // Uses `config_`, which the fallback may have replaced: after a system CT error the policy is
  // now `Enforce`.
  auto ct = checkCT(har.scts, har.sct_sources, success.platform_ct_result);
  if (ct.IsError()) return ct;
  WBTLS_ROUTINE("verifyChain: verifying revocation checked status");
  return checkRevocationPolicy();
}

// Gives the bundled verifier's success if it may replace the system's error, and an empty optional
// if the original error has to stand. `config_`, `trusted_by_bundled_` and `weaker_` change only
// in the first case.
std::optional<ErrorOrResult<IPlatformVerifier::VerifySuccess>> Verifier::tryBundledFallback(const ErrorPtr& error,
                                                                                             const HARRecord& har) {
  WBTLS_ROUTINE("verifyChain: attempting bundled verifier after system verifier error: " + error->Message());
  std::optional<TLSConfig> fallback = bundledFallbackConfig(error);
  // When the error cannot be overridden the bundled verifier still runs, with the current
  // configuration, but its verdict goes to the log and is then dropped.
  TLSConfig copy = fallback.value_or(config_);
  copy.SetOCSPMode(OCSPMode::OfflineOnly);
  BundledPlatformVerifier bundled(status_->chain_, copy, status_);
  auto second = bundled.VerifyCertChain(status_->ocsp_staple_, har.scts);
  if (second.IsError()) {
    WBTLS_ROUTINE("verifyChain: bundled verifier error: " + second.GetError()->Message());
    return std::nullopt;
  }
  WBTLS_ROUTINE("verifyChain: bundled verifier success");
  if (!fallback.has_value()) {
    WBTLS_ROUTINE("verifyChain: error cannot be overridden by bundled, keeping original error");
    return std::nullopt;
  }
  // The machine's own distrust outranks the built-in list.
  auto root = second.Value().verified_chain.Root();
  if (root.IsError() || removedRoots().Contains(root.Value())) {
    WBTLS_WARNING("verifyChain: built-in root removed from this machine's trust, keeping original error");
    return std::nullopt;
  }
  WBTLS_ROUTINE("verifyChain: error can be overridden by bundled");
  // The checks that follow in `verifyChain` must see the fallback's settings. `settings_key_`
  // still describes the original ones, which does no harm to resumption because `weaker_` keeps
  // this session from being marked.
  config_ = copy;
  status_->trusted_by_bundled_ = true;
  weaker_ = true;
  return second;
}

Status Verifier::checkHostname(const HARRecord& har) {
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  WBTLS_ROUTINE("checkHostname: SNIHostname: " + har.sni);
  std::string raw = (har.from_curl && !har.sni.empty()) ? har.sni : config_.ServerName();
  // URL parsers keep the brackets of an IPv6 literal.
  if (raw.size() > 2 && raw.front() == '[' && raw.back() == ']') raw = raw.substr(1, raw.size() - 2);
  // `raw` keeps a trailing dot and `name` drops it: "example.com." is matched as "example.com",
  // while "[::1]" has already become "::1".
  std::string name = raw;
  if (!name.empty() && name.back() == '.') name.pop_back();
  WBTLS_ROUTINE("checkHostname: checking hostname: " + name);
  // A wildcard matches only as the whole leftmost label ("*.example.com"), never as part of one.
  unsigned int flags = (config_.CheckSubjectCommonName() ? X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT
                                                         : X509_CHECK_FLAG_NEVER_CHECK_SUBJECT) |
                       X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  ::X509* x = leaf.Value().X509().get();
  // An address matches address entries only: a DNS entry spelling "127.0.0.1" names no address.
  const bool is_address = IsIPLiteral(raw);
  // `X509_check_host` returns negative values for internal errors, so only exactly 1 is a match.
  // An empty name is not looked up.
  if (!is_address && !name.empty() && X509_check_host(x, name.data(), name.size(), flags, nullptr) == 1) {
    return OkStatus();
  }
  WBTLS_ROUTINE("checkHostname: hostname check failed, trying IP: raw_hostname: " + raw);
  if (is_address && X509_check_ip_asc(x, raw.c_str(), flags) == 1) return OkStatus();
  // Failed lookups may leave entries in the error queue; the host name error returned below
  // replaces them.
  ERR_clear_error();
  WBTLS_ROUTINE("checkHostname: hostname check failed");
  return MakeHostnameError();
}

Status Verifier::checkLeafUse(const SSL_Ptr& ssl) {
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  ::X509* x = leaf.Value().X509().get();
  const uint32_t flags = X509_get_extension_flags(x);
  // Set when the certificate's own extensions declare it a CA.
  if ((flags & EXFLAG_CA) != 0) {
    WBTLS_ERROR("checkLeafUse: the leaf certificate is a CA");
    return MakeVerifierError(VerifierError::kInvalidPurposeCode, "leaf certificate is a CA");
  }
  // A certificate without the key usage extension puts no limit on its key.
  if ((flags & EXFLAG_KUSAGE) == 0) return OkStatus();
  // During the handshake the negotiated cipher is still pending; the current one serves when none
  // is.
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl.get());
  if (cipher == nullptr) cipher = SSL_get_current_cipher(ssl.get());
  uint32_t needed = X509v3_KU_DIGITAL_SIGNATURE | X509v3_KU_KEY_ENCIPHERMENT;  // the use is unknown: either
  if (cipher != nullptr) {
    // With RSA key exchange the client encrypts to the server's key; otherwise the server signs. A
    // leaf allowing only key encipherment (0x20) on an ECDHE cipher needs digital signature
    // (0x80): 0x20 & 0x80 is 0, so it is refused.
    needed = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa ? X509v3_KU_KEY_ENCIPHERMENT : X509v3_KU_DIGITAL_SIGNATURE;
  }
  if ((X509_get_key_usage(x) & needed) != 0) return OkStatus();
  WBTLS_ERROR("checkLeafUse: the leaf's key usage does not allow this handshake: cipher: " +
              std::string(cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(unknown)"));
  return MakeVerifierError(VerifierError::kInvalidPurposeCode, "leaf key usage does not allow the handshake");
}

// Chooses the settings under which the built-in roots may override `error`, or nothing if they may
// not. Errors that are not a `VerifierError` are open to the fallback, while verifier codes not
// listed below are not.
std::optional<TLSConfig> Verifier::bundledFallbackConfig(const ErrorPtr& error) const {
  TLSConfig copy = config_;
  // Revocation failures never reach the built-in roots, whatever their class.
  if (ErrorIs<RevokedError>(error) || ErrorIs<OCSPError>(error)) return std::nullopt;
  auto verifier_error = ErrorAs<VerifierError>(error);
  if (!verifier_error) return copy;
  switch (verifier_error->Code()) {
    case VerifierError::kCTCode:
      // The system rejected the chain for transparency, so the fallback may help only if
      // transparency is then enforced by `checkCT`.
      copy.SetCTPolicy(EnforcementPolicy::Enforce);
      return copy;
    case VerifierError::kUntrustedIssuerCode:
    case VerifierError::kInvalidPurposeCode:
    case VerifierError::kMissingCertCode:
    case VerifierError::kGenericCode:
      return copy;
    default:
      return std::nullopt;
  }
}

bool Verifier::IsIPLiteral(const std::string& text) {
  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of IPv4. Only complete
  // literals parse: "::1" does, "[::1]" does not.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Status Verifier::checkRevocationPolicy() {
  // An unset policy compares unequal to `Enforce` and passes. This runs after `verifyChain` has
  // stored the verifier's revocation status.
  if (config_.RevocationPolicy() == EnforcementPolicy::Enforce && status_->revocation_status_ != kRevocationChecked) {
    return MakeError(kRevocationNotCheckedText);
  }
  return OkStatus();
}

// The result is null when no error was recorded.
std::shared_ptr<VerifierError> Verifier::GetLastError() const {
  if (last_error_) {
    WBTLS_ROUTINE("GetLastError: last_error_: " + last_error_->Message() + " code: " +
                  std::to_string(last_error_->Code()));
  } else {
    WBTLS_ROUTINE("GetLastError: last_error_: <nullptr>");
  }
  return last_error_;
}

}  // namespace wbtls
