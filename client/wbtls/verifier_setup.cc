// Preparing an OpenSSL context for verified connections.
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "wbtls/verifier.h"

namespace wbtls {

// AEAD suites with ephemeral key exchange only, so a leaf needs digital signature usage with each
// of them.
const char kRestrictiveTLS12CipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256";
const char kRestrictiveTLS13CipherSuites[] = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// NIST curves only; X25519 is left out.
const char kFIPSGroups[] = "P-256:P-384:P-521";
const char kQUICUnsupported[] = "QUIC connections are not supported by this OpenSSL version";
const char kStapleRequiredText[] = "no OCSP response (staple required)";
const char kRevocationNotCheckedText[] = "revocation not checked";

namespace {

// What a context prepared by `Setup` keeps for its callbacks; freed with the context.
struct ContextState {
  // The callbacks receive the raw `VerifierHandle` pointer. This reference keeps the handle alive
  // as long as the context, even when the verifier is destroyed first.
  std::shared_ptr<VerifierHandle> handle;
  int (*new_session)(SSL*, SSL_SESSION*) = nullptr;  // the owner's session store, if any
};

// OpenSSL also calls this for contexts that had no state attached; `ptr` is then null and the
// delete does nothing.
void FreeContextState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ContextState*>(ptr); }

int ContextStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeContextState);
  return index;
}

int SessionKeyIndex() {
  // The slot holds a number in place of a pointer, so there is nothing to free.
  static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Only sessions of fully verified connections reach the owner's session store: a later
// connection resuming one skips the certificate.
int FilterNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<ContextState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextStateIndex()));
  // Returning 0 tells OpenSSL that no reference to the session was kept.
  if (state == nullptr || state->new_session == nullptr) return 0;
  const uint64_t key = Verifier::SessionVerifiedKey(SSL_get_session(ssl));
  if (key == 0) return 0;
  // With TLS 1.3 tickets OpenSSL may pass a copy of the connection's session, so the mark is put
  // on the object that will be stored.
  if (session != SSL_get_session(ssl)) SSL_SESSION_set_ex_data(session, SessionKeyIndex(), reinterpret_cast<void*>(key));
  // The owner's answer is passed on, since 1 means that it took over the session reference.
  return state->new_session(ssl, session);
}

// Asks for TLS-extension SCTs; the verdict on transparency is the pipeline's.
int AcceptSCTs(const CT_POLICY_EVAL_CTX*, const STACK_OF(SCT)*, void*) { return 1; }

// Adds one field to the hash, then a 0xff step as its end. Without that step "ab" followed by "c"
// would hash like "a" followed by "bc".
void Mix(uint64_t& hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;  // FNV-1a prime
  }
  hash ^= 0xff;
  hash *= 1099511628211ULL;
}

}  // namespace

// The handle stores this object's address, so the verifier must stay where it was constructed
// while a context uses it.
Verifier::Verifier() : handle_(std::make_shared<VerifierHandle>()) { handle_->verifier.store(this); }

Verifier::~Verifier() { handle_->verifier.store(nullptr, std::memory_order_release); }

// Hashes the settings that decide a verdict. A new setting that can change the verdict must be
// mixed in here, or a session verified under its old value would resume without a check under the
// new one.
uint64_t Verifier::SettingsKey(const TLSConfig& config) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a offset basis
  Mix(hash, std::to_string(static_cast<int>(config.VerificationMode())));
  Mix(hash, config.ServerName());
  Mix(hash, std::to_string(static_cast<int>(config.OCSPMode())));
  Mix(hash, config.RequireOCSPStaple() ? "1" : "0");
  // "-" stands for an unset policy, which keeps it apart from a named one.
  Mix(hash, config.CTPolicy() ? EnforcementPolicyName(*config.CTPolicy()) : "-");
  Mix(hash, config.RevocationPolicy() ? EnforcementPolicyName(*config.RevocationPolicy()) : "-");
  Mix(hash, config.LegacyFingerprintWhitelist());
  Mix(hash, config.InsecureSkipVerify() ? "1" : "0");
  Mix(hash, config.CheckSubjectCommonName() ? "1" : "0");
  Mix(hash, config.FetchIntermediates() ? "1" : "0");
  Mix(hash, config.VerificationTime() ? std::to_string(*config.VerificationTime()) : "-");
  for (const auto& [name, on] : config.NoRevocationHostnames()) Mix(hash, name + (on ? "1" : "0"));
  if (auto pool = config.AdditionalTrustedCerts()) {
    for (const auto& cert : pool->Certificates()) Mix(hash, cert.SHA256Fingerprint().Raw());
  }
  for (const auto& [digest, entry] : config.TrustedLeafCerts()) {
    Mix(hash, digest);
    for (const auto& name : entry.names) Mix(hash, name);
  }
  for (const auto& key : config.TrustedLeafPublicKeys()) Mix(hash, key.Encoded());
  // 0 is reserved for sessions without a mark, so a hash of 0 becomes 1.
  return hash == 0 ? 1 : hash;
}

void Verifier::MarkSessionVerified(SSL* ssl, uint64_t key) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session != nullptr) SSL_SESSION_set_ex_data(session, SessionKeyIndex(), reinterpret_cast<void*>(key));
}

// An unmarked session has a null slot, which reads as 0, the same answer as for no session at all.
uint64_t Verifier::SessionVerifiedKey(SSL_SESSION* session) {
  if (session == nullptr) return 0;
  return reinterpret_cast<uint64_t>(SSL_SESSION_get_ex_data(session, SessionKeyIndex()));
}

// Each name is preceded by its length in one byte: "h2" and "http/1.1" become 02 "h2" 08
// "http/1.1", 12 bytes in all. An empty name or one over 255 bytes is an error, and an empty list
// gives an empty result.
ErrorOrResult<Bytes> alpnWireFormat(const std::vector<std::string>& protocols) {
  Bytes out;
  for (const auto& name : protocols) {
    if (name.empty() || name.size() > 255) return MakeError("ALPN protocol length must be <= 255");
    out.push_back(static_cast<char>(name.size()));
    out += name;
  }
  return out;
}

ErrorOrResult<std::string> NegotiatedGroupName(SSL* ssl) {
  if (ssl == nullptr) return MakeError("no SSL connection");
  int group = SSL_get_negotiated_group(ssl);
  if (group == 0) return MakeError("no negotiated group");
  const char* name = SSL_group_to_name(ssl, group);
  if (name == nullptr) return MakeError("unknown group: " + std::to_string(group));
  return std::string(name);
}

Status Verifier::Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status) {
  return Setup(ctx, config, status, std::make_unique<SSLHARProvider>(status), nullptr);
}

// Keeps `status` and `listener` as raw pointers, so both must outlive the handshakes. An error can
// return with the context half configured; such a context must not be used for connections.
Status Verifier::Setup(const SSL_CTX_Ptr& ctx, const TLSConfig& config, ConnInfo* status,
                       std::unique_ptr<IHARProvider> har_provider, IVerifyListener* listener) {
  config_ = config;
  listener_ = listener;
  har_provider_ = std::move(har_provider);
  status_ = status;
  if (status_ == nullptr) return MakeError("status parameter cannot be nullptr");
  if (!ctx) return MakeError("no SSL context");
  SSL_CTX* c = ctx.get();

  WBTLS_ROUTINE("Setup: tls config: " + config_.DebugString());
  // Has to come before the key is computed, so that the key reflects revocation checking being
  // switched off for this host.
  handleRevocationHostnamesConfig();

  settings_key_ = SettingsKey(config_);
  // The owner's new-session callback is read here, so it must be installed on the context before
  // `Setup`. Once attached, the state belongs to the context; only a failed attach frees it by
  // hand.
  auto* state = new ContextState{handle_, SSL_CTX_sess_get_new_cb(c)};
  if (SSL_CTX_set_ex_data(c, ContextStateIndex(), state) != 1) {
    delete state;
    return MakeError("failed to attach verifier to SSL context");
  }
  if (state->new_session != nullptr) SSL_CTX_sess_set_new_cb(c, &FilterNewSession);

  // On a client this mode makes a refusal by the certificate callback end the handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // The raw handle pointer stays valid because the state attached above shares ownership of it.
  SSL_CTX_set_cert_verify_callback(c, &Verifier::verify_cb, handle_.get());

  // Servers without secure renegotiation are refused whatever the configuration says: the legacy
  // option admits the renegotiation attack.
  SSL_CTX_clear_options(c, SSL_OP_LEGACY_SERVER_CONNECT);

  if (SSL_CTX_set_min_proto_version(c, config_.MinTLSVersion()) != 1) {
    return MakeError("unable to set minimum TLS version");
  }
  if (auto max = config_.MaxTLSVersion()) SSL_CTX_set_max_proto_version(c, *max);

  // The restrictive lists are decided once per context, from the server name and FIPS.
  const bool vorl = config_.IsVorlServer();
  const bool fips = config_.IsFIPS();
  const std::string flags = std::string(vorl ? "1" : "0") + " fips: " + (fips ? "1" : "0");
  // TLS 1.2 suites are not usable when the minimum is TLS 1.3.
  if (config_.MinTLSVersion() < kTLS13Version) {
    std::optional<std::string> list = config_.TLS12CipherList();
    // A list given in the configuration wins over the restrictive one, even for FIPS.
    if (!list.has_value() && (vorl || fips)) {
      WBTLS_ROUTINE("Setup: setting restrictive cipher suites (TLS1.2): qxsrv: " + flags);
      list = kRestrictiveTLS12CipherList;
    }
    if (list.has_value() && SSL_CTX_set_cipher_list(c, list->c_str()) != 1) {
      return MakeError("unable to set cipher list");
    }
  }
  {
    std::optional<std::string> suites = config_.TLS13CipherSuites();
    if (!suites.has_value() && (vorl || fips)) {
      WBTLS_ROUTINE("Setup: Vorl domain, setting restrictive cipher suites (TLS1.3) qxsrv: " + flags);
      suites = kRestrictiveTLS13CipherSuites;
    }
    if (suites.has_value() && SSL_CTX_set_ciphersuites(c, suites->c_str()) != 1) {
      return MakeError("unable to set TLS 1.3 cipher list");
    }
  }
  if (fips && SSL_CTX_set1_groups_list(c, kFIPSGroups) != 1) return MakeError("failed to set FIPS EC groups list");

  const auto alpn = config_.ALPNProtocols();
  if (!alpn.empty()) {
    auto wire = alpnWireFormat(alpn);
    if (wire.IsError()) return wire.GetError();
    // Unlike the other setters here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.Value().data()),
                                static_cast<unsigned int>(wire.Value().size())) != 0) {
      return MakeError("failed to set ALPN");
    }
  } else if (config_.ConnectionType() == ConnectionType::QUIC) {
    return MakeError("QUIC connections require ALPN be set");
  }
  // OpenSSL 3.0 has no QUIC client: such a context could never connect.
  if (config_.ConnectionType() == ConnectionType::QUIC) return MakeError(kQUICUnsupported);

  // The staple is requested for every connection, whatever the OCSP mode.
  if (SSL_CTX_set_tlsext_status_cb(c, &Verifier::ocsp_callback) != 1) return MakeError("failed to set OCSP callback");
  if (SSL_CTX_set_tlsext_status_arg(c, handle_.get()) != 1) return MakeError("failed to set OCSP arg");
  if (SSL_CTX_set_tlsext_status_type(c, TLSEXT_STATUSTYPE_ocsp) != 1) {
    return MakeError("failed to set TLS status type to OCSP");
  }

  if (SSL_CTX_set_ct_validation_callback(c, &AcceptSCTs, nullptr) != 1) {
    // The failure is only a warning, so its entry is cleared from the queue before a later call
    // could be blamed for it.
    ERR_clear_error();
    WBTLS_WARNING("Setup: unable to ask for TLS-extension SCTs");
  }

  if (auto chain = config_.ClientCertificateChain()) {
    auto installed = installClientChain(*chain, c);
    if (installed.IsError()) return installed;
  }
  return OkStatus();
}

void Verifier::handleRevocationHostnamesConfig() {
  const auto hosts = config_.NoRevocationHostnames();
  const std::string name = config_.ServerName();
  if (hosts.count(name) == 0) return;
  WBTLS_WARNING("Setup: disabling revocation checking because of the no revocation hostname configuration: " + name);
  // Changes this verifier's copy of the configuration, not the caller's.
  config_.SetOCSPMode(OCSPMode::Disabled);
}

Status Verifier::installClientChain(const CertificateChain& chain, SSL_CTX* ctx) {
  if (chain.Empty()) return MakeError("invalid certificate chain, no certs");
  // The chain is known not to be empty, so a leaf exists.
  Certificate leaf = chain.Leaf().Value();
  auto key = leaf.PrivateKey();
  if (!key.has_value()) return MakeError("leaf certificate must have a key");
  auto rest = chain.WithoutLeaf().ToX509Stack();
  if (rest.IsError()) return rest.GetError();
  // OpenSSL checks that the key matches the leaf and takes its own references, so the local stack
  // can go. The final 0 forbids overriding: the call fails if the context already has a
  // certificate of this key type.
  if (SSL_CTX_use_cert_and_key(ctx, leaf.X509().get(), key->Handle(), rest.Value().get(), 0) == 0) {
    return MakeError("failed to set certificate chain and key");
  }
  return OkStatus();
}

}  // namespace wbtls
