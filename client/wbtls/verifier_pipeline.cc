// The verification that runs inside a handshake on a context prepared by `Verifier::Setup`.
//
// The certificate-verify callback only records the chain the server sent; the status callback,
// called once the stapled OCSP response (if any) is known, runs the whole verification and
// decides. Both run on the thread that drives the handshake.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "wbtls/verifier.h"

namespace wbtls {

int Verifier::verify_cb(X509_STORE_CTX* store_ctx, void* arg) {
  if (arg == nullptr) {
    WBTLS_LOG_ERROR_NO_CONFIG("no verifier found in SSL object, cannot continue");
    return 0;
  }
  return static_cast<Verifier*>(arg)->verifyCallback(store_ctx);
}

int Verifier::verifyCallback(X509_STORE_CTX* store_ctx) {
  auto trace = StartTrace(__FILE__, __LINE__, "verifyCallback", "");
  ERR_clear_error();
  WBTLS_ROUTINE("verifyCallback: creating platform verifier");
  auto created = createPlatformVerifier(store_ctx);
  if (created.IsError()) return setStatusAndLogOnError(created.GetError());
  return 1;
}

Status Verifier::createPlatformVerifier(X509_STORE_CTX* store_ctx) {
  auto chain = CertificateChain::FromX509Stack(X509_STORE_CTX_get0_untrusted(store_ctx));
  if (chain.IsError()) return chain.GetError();
  if (chain.Value().Empty()) {
    WBTLS_ERROR("createPlatformVerifier: blank server chain");
    return MakeError("blank server chain");
  }
  status_->chain_ = chain.TakeValue();
  switch (config_.VerificationMode()) {
    case VerificationMode::System:
      WBTLS_ROUTINE("createPlatformVerifier: creating system verifier");
      break;
    case VerificationMode::Bundled:
      WBTLS_ROUTINE("createPlatformVerifier: creating bundled verifier");
      break;
    case VerificationMode::AdditionalTrusted:
      WBTLS_ROUTINE("createPlatformVerifier: creating additional trusted (openssl) verifier");
      break;
    case VerificationMode::TrustedCertsExclusive:
      WBTLS_ROUTINE("createPlatformVerifier: (trusted certs exclusive mode) creating always fails verifier");
      break;
  }
  return OkStatus();
}

int Verifier::ocsp_callback(SSL* ssl, void* arg) {
  if (arg == nullptr || ssl == nullptr) {
    WBTLS_LOG_ERROR_NO_CONFIG("no verifier found in SSL object, cannot continue");
    return 0;
  }
  SSL_up_ref(ssl);
  return static_cast<Verifier*>(arg)->ocspCallback(WrapSSL(ssl));
}

int Verifier::ocspCallback(const SSL_Ptr& ssl) {
  ConnInfo* record = status_;
  auto trace = StartTrace(__FILE__, __LINE__, "ocspCallback", "",
                          [record](int64_t ms) { record->verify_duration_ms_ = ms; });
  if (status_->chain_.Empty() && SSL_session_reused(ssl.get()) == 1) {
    WBTLS_ROUTINE("ocspCallback: cert chain empty with a re-used session, just returning success");
    return 1;
  }
  int answer = 1;
  auto verified = verifyChain(ssl);
  if (verified.IsError()) {
    WBTLS_WARNING("ocspCallback: verify failed, setting status");
    answer = setStatusAndLogOnError(verified.GetError());
  }
  logCertChain();
  if (listener_ != nullptr) {
    WBTLS_ROUTINE("ocspCallback: executing verify complete callback: ret: " + std::to_string(answer));
    listener_->OnVerifyComplete(answer != 0);
  }
  return answer;
}

Status Verifier::verifySSLConfig(const SSL_Ptr& ssl) {
  long ssl_min = SSL_get_min_proto_version(ssl.get());
  if (config_.MinTLSVersion() > ssl_min) {
    WBTLS_ERROR("verifySSLConfig: min protocol does not match config: c: " + TLSVersionName(config_.MinTLSVersion()) +
                " ssl: " + std::to_string(ssl_min));
  }
  return OkStatus();
}

std::string Verifier::currentTimeText() const {
  UniqueASN1Time now(ASN1_TIME_set(nullptr, std::time(nullptr)));
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!now || !bio || ASN1_TIME_print(bio.get(), now.get()) != 1) return "<failed>";
  std::string text;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &text)) return "<failed>";
  return text;
}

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
  WBTLS_ROUTINE(std::string("verifyChain: Secure renegotiation supported: ") +
                (version == kTLS13Version ? "N/A" : YesNo(status_->secure_renegotiation_)));
  WBTLS_ROUTINE("verifyChain: Current time: " + currentTimeText());

  status_->SetStaple(har.ocsp_staple);
  WBTLS_ROUTINE("verifyChain: OCSP staple: " + status_->ocsp_staple_text_);
  if (!har.ocsp_staple.empty()) status_->has_ocsp_staple_ = true;

  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  if (status_->ocsp_staple_.empty()) {
    if (config_.RequireOCSPStaple()) return MakeError("no OCSP response (staple required)");
    if (leaf.Value().MustStaple()) return MakeOCSPError(OCSPError::kMustStaple);
  }

  WBTLS_ROUTINE("verifyChain: verifying hostname");
  auto host = checkHostname(har);
  if (host.IsError()) return host;

  WBTLS_ROUTINE("verifyChain: running platform verifier: has ocsp: " +
                std::string(status_->ocsp_staple_.empty() ? "0" : "1") + " scts: " + std::to_string(har.scts.size()));
  auto revocation = verifyWithTrustStore(ssl.get());
  if (revocation.IsError()) {
    ErrorPtr error = revocation.GetError();
    WBTLS_ERROR("verifyChain: returning error: " + error->Message());
    if (ErrorIs<RevokedError>(error) || ErrorIs<OCSPError>(error)) status_->revocation_status_ = kRevocationChecked;
    return error;
  }
  status_->revocation_status_ = revocation.Value();

  // Certificate transparency is not evaluated yet: an enforced policy cannot be met.
  if (config_.CTPolicy() == EnforcementPolicy::Enforce) return MakeCTError();
  WBTLS_ROUTINE("verifyChain: verifying revocation checked status");
  return checkRevocationPolicy();
}

// The chain the server sent, verified by OpenSSL against the context's trust store (or the
// additional trusted certificates in that mode) for server use. Answers the revocation status.
ErrorOrResult<int32_t> Verifier::verifyWithTrustStore(SSL* ssl) {
  X509_STORE_Ptr own_store;
  X509_STORE* store = nullptr;
  switch (config_.VerificationMode()) {
    case VerificationMode::System:
      store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
      break;
    case VerificationMode::AdditionalTrusted: {
      auto pool = config_.AdditionalTrustedCerts().value_or(CertPool());
      auto built = pool.ToX509Store();
      if (built.IsError()) return built.GetError();
      own_store = built.TakeValue();
      store = own_store.get();
      break;
    }
    case VerificationMode::TrustedCertsExclusive:
      return MakeVerifierError(VerifierError::kGenericCode, "trusted certs exclusive mode: no platform trust");
    default:
      break;
  }
  if (store == nullptr) {
    WBTLS_ERROR("verifyChain: no platform verifier configured, maybe an error earlier?");
    return MakeError("no platform verifier available");
  }
  auto untrusted = status_->chain_.WithoutLeaf();
  auto stack = untrusted.ToX509Stack();
  if (stack.IsError()) return stack.GetError();
  Certificate leaf = status_->chain_.Leaf().Value();
  std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.X509().get(), stack.Value().get()) != 1) {
    return MakeError("failed to make store ctx");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (param == nullptr) return MakeError("no param on store ctx");
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1) {
    return MakeError("failed to set store ctx purpose");
  }
  X509_VERIFY_PARAM_set_depth(param, 10);
  if (auto when = config_.VerificationTime()) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*when));
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return ErrorFromX509VerifyCode(code);
  }
  auto verified = CertificateChain::FromX509Stack(X509_STORE_CTX_get0_chain(ctx.get()));
  if (verified.IsError()) return verified.GetError();
  status_->SetChain(verified.Value());
  return static_cast<int32_t>(kRevocationNotChecked);
}

Status Verifier::checkHostname(const HARRecord& har) {
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  WBTLS_ROUTINE("checkHostname: SNIHostname: " + har.sni);
  std::string raw = (har.from_curl && !har.sni.empty()) ? har.sni : config_.ServerName();
  std::string name = raw;
  if (!name.empty() && name.back() == '.') name.pop_back();
  WBTLS_ROUTINE("checkHostname: checking hostname: " + name);
  unsigned int flags = config_.CheckSubjectCommonName() ? X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT
                                                        : X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  ::X509* x = leaf.Value().X509().get();
  if (!name.empty() && X509_check_host(x, name.data(), name.size(), flags, nullptr) == 1) return OkStatus();
  WBTLS_ROUTINE("checkHostname: hostname check failed, trying IP: raw_hostname: " + raw);
  if (!raw.empty() && X509_check_ip_asc(x, raw.c_str(), flags) == 1) return OkStatus();
  ERR_clear_error();
  WBTLS_ROUTINE("checkHostname: hostname check failed");
  return MakeHostnameError();
}

Status Verifier::checkRevocationPolicy() {
  if (config_.RevocationPolicy() == EnforcementPolicy::Enforce && status_->revocation_status_ != kRevocationChecked) {
    return MakeError("revocation not checked");
  }
  return OkStatus();
}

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
