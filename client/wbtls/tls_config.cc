/*
 * Holds the settings of a connection, answers whether its server counts as the maker's own, and
 * renders the settings as one line for the log. The setters store without checking, so values
 * outside an enumeration can get in, and the naming functions and the log line must cope with
 * them. Fields that are optional keep "not set" apart from a set value, which both the server test
 * and the log line rely on. The one piece of shared state is a process-wide random generator
 * behind a mutex, from which each default-constructed configuration draws its log tag.
 */
#include "wbtls/tls_config.h"

#include <mutex>
#include <random>

#include "wbtls/text.h"

namespace wbtls {

// The same reserved-domain names the URL utilities use by default, so that a build never treats a
// host somebody else owns as the maker's.
const char* const kVorlServiceDomains[2] = {"vorl.test", "vorlus.test"};

namespace {

// The engine changes its state on every draw, so it may only be used with the mutex held.
struct RandomSource {
  std::mutex mutex;
  std::mt19937 engine{std::random_device{}()};
};

RandomSource& Random() {
  // The language makes this first-use initialisation thread-safe. As the object is never
  // destroyed, code that runs during static destruction can still draw from it.
  static RandomSource* source = new RandomSource();  // kept until the process ends
  return *source;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a text shorter than the suffix, the unsigned subtraction
  // would wrap around and `compare` would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

uint32_t NextRandom() {
  RandomSource& source = Random();
  std::lock_guard<std::mutex> lock(source.mutex);
  return static_cast<uint32_t>(source.engine());
}

std::string VerificationModeName(VerificationMode mode) {
  switch (mode) {
    case VerificationMode::System: return "system";
    case VerificationMode::Bundled: return "bundled";
    case VerificationMode::AdditionalTrusted: return "additionaltrusted";
    case VerificationMode::TrustedCertsExclusive: return "trustedcertsexclusive";
  }
  // Reached by a number outside the enumeration, which the int32_t overload of the setter casts
  // without a range check. With no `default` in the switch, compilers can warn when a new mode
  // lacks a name.
  return "???";
}

std::string OCSPModeName(OCSPMode mode) {
  switch (mode) {
    case OCSPMode::Disabled: return "disabled";
    case OCSPMode::OfflineOnly: return "offlineonly";
    case OCSPMode::AllAvailable: return "allavailable";
    case OCSPMode::OnlineOnly: return "onlineonly";
  }
  return "???";
}

std::string EnforcementPolicyName(EnforcementPolicy policy) {
  switch (policy) {
    case EnforcementPolicy::Permissive: return "permissive";
    case EnforcementPolicy::Enforce: return "enforce";
  }
  return "???";
}

std::string TLSVersionName(int32_t version) {
  switch (version) {
    case kSSL3Version: return "SSLv3.0";
    case kTLS1Version: return "TLSv1.0";
    case kTLS11Version: return "TLSv1.1";
    case kTLS12Version: return "TLSv1.2";
    case kTLS13Version: return "TLSv1.3";
    case kQUICv1Version: return "QUICv1";
    default: return "???";
  }
}

TLSConfig::TLSConfig() {
  // The tag takes the low 24 bits of the draw, lowest byte first. Three bytes fill one base64
  // group exactly, so it is four characters without '=': 0x00030201 gives the bytes 01 02 03 and
  // the tag "AQID". Should encoding fail, the tag stays empty. Copying does not run this
  // constructor, which is why copies keep their source's tag.
  uint32_t r = NextRandom();
  const char bytes[3] = {static_cast<char>(r & 0xff), static_cast<char>((r >> 8) & 0xff),
                         static_cast<char>((r >> 16) & 0xff)};
  auto tag = base64::Encode(std::string_view(bytes, 3));
  if (tag.Ok()) log_tag_ = tag.TakeValue();
}

// The enumeration needs its namespace here because, inside the class, the getter of the same name
// hides it. The same holds for the OCSP mode and the connection type.
TLSConfig& TLSConfig::SetVerificationMode(wbtls::VerificationMode mode) { verification_mode_ = mode; return *this; }
TLSConfig& TLSConfig::SetServerName(const std::string& name) { server_name_ = name; return *this; }
TLSConfig& TLSConfig::SetOCSPMode(wbtls::OCSPMode mode) { ocsp_mode_ = mode; return *this; }
TLSConfig& TLSConfig::SetCTPolicy(EnforcementPolicy policy) { ct_policy_ = policy; return *this; }
TLSConfig& TLSConfig::SetRevocationPolicy(EnforcementPolicy policy) { revocation_policy_ = policy; return *this; }
TLSConfig& TLSConfig::SetLegacyFingerprintWhitelist(const std::string& text) {
  legacy_fingerprint_whitelist_ = text;
  return *this;
}
TLSConfig& TLSConfig::SetInsecureSkipVerify(bool skip) { insecure_skip_verify_ = skip; return *this; }
TLSConfig& TLSConfig::SetNoRevocationHostnames(const std::string& text) {
  // Without this test an empty text would add an empty host name, since Split returns one empty
  // piece for it.
  if (text.empty()) return *this;
  // Names add up over several calls, and a repeated name stays a single entry. Blanks around a
  // name are kept as part of it.
  for (auto& host : Split(text, ';')) no_revocation_hostnames_[host] = true;
  return *this;
}
TLSConfig& TLSConfig::SetLogger(std::shared_ptr<ILogger> logger) { logger_ = std::move(logger); return *this; }
TLSConfig& TLSConfig::SetMinTLSVersion(int32_t version) { min_tls_version_ = version; return *this; }
TLSConfig& TLSConfig::SetMaxTLSVersion(int32_t version) { max_tls_version_ = version; return *this; }
// Storing false is not the same as leaving this unset: it turns off the server name test in
// IsVorlServer.
TLSConfig& TLSConfig::SetVorlServer(bool is_vorl_server) { vorl_server_ = is_vorl_server; return *this; }
TLSConfig& TLSConfig::SetFetchIntermediates(bool fetch) { fetch_intermediates_ = fetch; return *this; }
TLSConfig& TLSConfig::SetFIPS(bool fips) { fips_ = fips; return *this; }
TLSConfig& TLSConfig::SetCAFilePath(const std::string& path) { ca_file_path_ = path; return *this; }
TLSConfig& TLSConfig::SetAdditionalTrustedCerts(CertPool pool) {
  // Even an empty pool counts as set from here on, so the log line then shows its size.
  additional_trusted_certs_ = std::move(pool);
  return *this;
}
TLSConfig& TLSConfig::SetRequireOCSPStaple(bool require) { require_ocsp_staple_ = require; return *this; }
TLSConfig& TLSConfig::SetClientCertificateChain(CertificateChain chain) {
  client_certificate_chain_ = std::move(chain);
  return *this;
}
TLSConfig& TLSConfig::SetTLS12CipherList(const std::string& list) { tls12_cipher_list_ = list; return *this; }
TLSConfig& TLSConfig::SetTLS13CipherSuites(const std::string& suites) { tls13_cipher_suites_ = suites; return *this; }
TLSConfig& TLSConfig::AddTrustedLeafCert(const TrustedLeafCert& leaf) {
  // The key is the certificate's raw SHA-256 fingerprint. Adding the same certificate again
  // replaces the earlier entry together with its names; the two name lists are not merged.
  trusted_leaf_certs_[leaf.certificate.SHA256Fingerprint().Raw()] = leaf;
  return *this;
}
TLSConfig& TLSConfig::AddTrustedLeafPublicKey(const PublicKey& key) {
  // Unlike the leaf certificates, keys are not checked for duplicates, so a key added twice is
  // listed and counted twice.
  trusted_leaf_public_keys_.push_back(key);
  return *this;
}
TLSConfig& TLSConfig::SetCheckSubjectCommonName(bool check) { check_subject_common_name_ = check; return *this; }
TLSConfig& TLSConfig::SetRequireSecureRenegotiation(bool require) {
  require_secure_renegotiation_ = require;
  return *this;
}
TLSConfig& TLSConfig::SetConnectionType(wbtls::ConnectionType type) { connection_type_ = type; return *this; }
TLSConfig& TLSConfig::SetALPNProtocols(std::vector<std::string> protocols) {
  alpn_protocols_ = std::move(protocols);
  return *this;
}
TLSConfig& TLSConfig::SetAIACachePath(const std::string& path) { aia_cache_path_ = path; return *this; }
TLSConfig& TLSConfig::SetVerificationTime(int64_t unix_seconds) { verification_time_ = unix_seconds; return *this; }

bool TLSConfig::IsVorlServer() const {
  if (vorl_server_.has_value()) return *vorl_server_;
  for (const char* domain : kVorlServiceDomains) {
    if (server_name_ == domain) return true;
  }
  for (const char* domain : kVorlServiceDomains) {
    // The leading dot limits the match to true subdomains: "a.vorl.test" passes, "myvorl.test"
    // does not.
    if (EndsWith(server_name_, std::string(".") + domain)) return true;
  }
  return false;
}

std::string TLSConfig::DebugString() const {
  auto policy_text = [](const std::optional<EnforcementPolicy>& policy) -> std::string {
    // An unset policy is marked as the default, so the log tells it apart from a permissive policy
    // set explicitly. A value outside the enumeration gives an empty text.
    if (!policy.has_value()) return "permissive (default)";
    switch (*policy) {
      case EnforcementPolicy::Permissive:
      case EnforcementPolicy::Enforce: return EnforcementPolicyName(*policy);
    }
    return std::string();
  };
  std::string out;
  if (insecure_skip_verify_) out += "**** INSECURE SKIP VERIFY SET *** ";
  out += "Verification Mode: " + VerificationModeName(verification_mode_);
  out += " Server Name: " + server_name_;
  out += " OCSP Mode: ";
  int32_t ocsp = static_cast<int32_t>(ocsp_mode_);
  if (ocsp >= 0 && ocsp <= 3) out += OCSPModeName(ocsp_mode_);
  out += " Require OCSP Staple: " + std::string(require_ocsp_staple_ ? "1" : "0");
  if (additional_trusted_certs_.has_value()) out += " ATC: " + std::to_string(additional_trusted_certs_->Size());
  out += " Min TLS Vers: " + TLSVersionName(min_tls_version_);
  if (max_tls_version_.has_value()) out += " Max TLS Vers: " + TLSVersionName(*max_tls_version_);
  if (!legacy_fingerprint_whitelist_.empty()) {
    // This is the length of the text in characters, not a number of entries; the text itself stays
    // out of the log.
    out += " *** LFW ***: " + std::to_string(legacy_fingerprint_whitelist_.size());
  }
  if (!trusted_leaf_certs_.empty()) out += " *** TLC ***: " + std::to_string(trusted_leaf_certs_.size());
  if (!trusted_leaf_public_keys_.empty()) {
    out += " *** TLPK ***: " + std::to_string(trusted_leaf_public_keys_.size());
  }
  out += " CP: " + aia_cache_path_;
  out += " NRH: " + std::to_string(no_revocation_hostnames_.size());
  out += " CT Policy: " + policy_text(ct_policy_);
  out += " Rev check Policy: " + policy_text(revocation_policy_);
  if (client_certificate_chain_.has_value()) out += " Certificate chain loaded";
  if (!ca_file_path_.empty()) out += " Unix CA filepath: " + ca_file_path_;
  out += " FetchInter: " + std::string(fetch_intermediates_ ? "1" : "0");
  return out;
}

}  // namespace wbtls
