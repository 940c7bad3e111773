// The TLS configuration of one connection, and the names of its enumerations.
//
// A plain value: the caller builds it with the builder setters, and every object that works on a
// connection keeps its own copy (through `TLSConfigified`). Copies keep the log tag of their
// source and share the logger. Configurations may be created on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wbtls/cert.h"
#include "wbtls/cert_chain.h"
#include "wbtls/certpool.h"
#include "wbtls/key.h"
#include "wbtls/logging.h"

namespace wbtls {

// Which trust anchors and which platform verifier a connection uses.
enum class VerificationMode : int32_t {
  System = 0,                 // the operating system's trust
  Bundled = 1,                // the library's built-in roots
  AdditionalTrusted = 2,      // OpenSSL with the additional trusted certificates
  TrustedCertsExclusive = 3,  // only the override lists accept a chain
};

// How revocation is checked through OCSP.
enum class OCSPMode : int32_t {
  Disabled = 0,      // no OCSP
  OfflineOnly = 1,   // stapled responses and the result cache only
  AllAvailable = 2,  // staple, cache and the responder
  OnlineOnly = 3,    // the responder only
};

enum class EnforcementPolicy : int32_t {
  Permissive = 0,  // failures are logged, not enforced
  Enforce = 1,     // failures fail the connection
};

enum class ConnectionType : int32_t {
  TLS = 0,   // TLS over TCP
  QUIC = 1,  // QUIC
};

// Protocol version codes as OpenSSL numbers them.
inline constexpr int32_t kSSL3Version = 0x0300;
inline constexpr int32_t kTLS1Version = 0x0301;
inline constexpr int32_t kTLS11Version = 0x0302;
inline constexpr int32_t kTLS12Version = 0x0303;
inline constexpr int32_t kTLS13Version = 0x0304;
inline constexpr int32_t kQUICv1Version = 1;

std::string VerificationModeName(VerificationMode mode);
std::string OCSPModeName(OCSPMode mode);
std::string EnforcementPolicyName(EnforcementPolicy policy);
std::string TLSVersionName(int32_t version);

// A draw from the process-wide generator (seeded once from the system's random device).
uint32_t NextRandom();

// A leaf accepted whatever its chain, with the names it may serve.
struct TrustedLeafCert {
  std::vector<std::string> names;
  std::vector<X509_Ptr> handles;
  Certificate certificate;
};

class TLSConfig {
 public:
  TLSConfig();
  TLSConfig(const TLSConfig&) = default;
  TLSConfig(TLSConfig&&) = default;
  TLSConfig& operator=(const TLSConfig&) = default;
  TLSConfig& operator=(TLSConfig&&) = default;

  // Builder setters: each stores its argument and returns the configuration.
  TLSConfig& SetVerificationMode(VerificationMode mode);
  TLSConfig& SetVerificationMode(int32_t mode) { return SetVerificationMode(static_cast<wbtls::VerificationMode>(mode)); }
  TLSConfig& SetServerName(const std::string& name);
  TLSConfig& SetOCSPMode(OCSPMode mode);
  TLSConfig& SetOCSPMode(int32_t mode) { return SetOCSPMode(static_cast<wbtls::OCSPMode>(mode)); }
  TLSConfig& SetCTPolicy(EnforcementPolicy policy);
  TLSConfig& SetRevocationPolicy(EnforcementPolicy policy);
  TLSConfig& SetLegacyFingerprintWhitelist(const std::string& text);
  TLSConfig& SetInsecureSkipVerify(bool skip);
  // Adds the ';'-separated names (taken unchanged); an empty text adds nothing.
  TLSConfig& SetNoRevocationHostnames(const std::string& text);
  TLSConfig& SetLogger(std::shared_ptr<ILogger> logger);
  TLSConfig& SetMinTLSVersion(int32_t version);
  TLSConfig& SetMaxTLSVersion(int32_t version);
  TLSConfig& SetVorlServer(bool is_vorl_server);
  TLSConfig& SetFetchIntermediates(bool fetch);
  TLSConfig& SetFIPS(bool fips);
  // Further fields no operation of the host sets; tools and the library's own clients use them.
  TLSConfig& SetCAFilePath(const std::string& path);
  TLSConfig& SetAdditionalTrustedCerts(CertPool pool);
  TLSConfig& SetRequireOCSPStaple(bool require);
  TLSConfig& SetClientCertificateChain(CertificateChain chain);
  TLSConfig& SetTLS12CipherList(const std::string& list);
  TLSConfig& SetTLS13CipherSuites(const std::string& suites);
  TLSConfig& AddTrustedLeafCert(const TrustedLeafCert& leaf);
  TLSConfig& AddTrustedLeafPublicKey(const PublicKey& key);
  TLSConfig& SetCheckSubjectCommonName(bool check);
  TLSConfig& SetRequireSecureRenegotiation(bool require);
  TLSConfig& SetConnectionType(ConnectionType type);
  TLSConfig& SetALPNProtocols(std::vector<std::string> protocols);
  TLSConfig& SetAIACachePath(const std::string& path);
  TLSConfig& SetVerificationTime(int64_t unix_seconds);

  // Getters (copies).
  std::string LogTag() const { return log_tag_; }
  wbtls::VerificationMode VerificationMode() const { return verification_mode_; }
  std::string ServerName() const { return server_name_; }
  wbtls::OCSPMode OCSPMode() const { return ocsp_mode_; }
  std::optional<CertPool> AdditionalTrustedCerts() const { return additional_trusted_certs_; }
  std::optional<EnforcementPolicy> CTPolicy() const { return ct_policy_; }
  bool RequireOCSPStaple() const { return require_ocsp_staple_; }
  std::string LegacyFingerprintWhitelist() const { return legacy_fingerprint_whitelist_; }
  bool InsecureSkipVerify() const { return insecure_skip_verify_; }
  std::optional<CertificateChain> ClientCertificateChain() const { return client_certificate_chain_; }
  std::map<std::string, bool> NoRevocationHostnames() const { return no_revocation_hostnames_; }
  std::shared_ptr<ILogger> Logger() const { return logger_; }
  std::optional<std::string> TLS12CipherList() const { return tls12_cipher_list_; }
  std::optional<std::string> TLS13CipherSuites() const { return tls13_cipher_suites_; }
  std::string CAFilePath() const { return ca_file_path_; }
  std::unordered_map<Bytes, TrustedLeafCert> TrustedLeafCerts() const { return trusted_leaf_certs_; }
  std::optional<int32_t> MaxTLSVersion() const { return max_tls_version_; }
  int32_t MinTLSVersion() const { return min_tls_version_; }
  std::vector<PublicKey> TrustedLeafPublicKeys() const { return trusted_leaf_public_keys_; }
  std::optional<bool> VorlServer() const { return vorl_server_; }
  std::optional<EnforcementPolicy> RevocationPolicy() const { return revocation_policy_; }
  bool CheckSubjectCommonName() const { return check_subject_common_name_; }
  bool RequireSecureRenegotiation() const { return require_secure_renegotiation_; }
  bool FetchIntermediates() const { return fetch_intermediates_; }
  bool FIPS() const { return fips_; }
  wbtls::ConnectionType ConnectionType() const { return connection_type_; }
  std::vector<std::string> ALPNProtocols() const { return alpn_protocols_; }
  std::string AIACachePath() const { return aia_cache_path_; }
  std::optional<int64_t> VerificationTime() const { return verification_time_; }

  // The maker-server test: the override when present, else the server name equals one of the
  // maker's service domains or ends with "." and one of them (case-sensitive).
  bool IsVorlServer() const;
  bool IsFIPS() const { return fips_; }

  // The one-line description the verifier logs at setup. Never holds secrets or the whitelist.
  std::string DebugString() const;

 private:
  std::string log_tag_;
  wbtls::VerificationMode verification_mode_ = VerificationMode::System;
  std::string server_name_;
  wbtls::OCSPMode ocsp_mode_ = OCSPMode::AllAvailable;
  std::optional<CertPool> additional_trusted_certs_;
  std::optional<EnforcementPolicy> ct_policy_;
  bool require_ocsp_staple_ = false;
  std::string legacy_fingerprint_whitelist_;
  bool insecure_skip_verify_ = false;
  std::optional<CertificateChain> client_certificate_chain_;
  std::map<std::string, bool> no_revocation_hostnames_;
  std::shared_ptr<ILogger> logger_;
  std::optional<std::string> tls12_cipher_list_;
  std::optional<std::string> tls13_cipher_suites_;
  std::string ca_file_path_;
  std::unordered_map<Bytes, TrustedLeafCert> trusted_leaf_certs_;
  std::optional<int32_t> max_tls_version_;
  int32_t min_tls_version_ = kTLS12Version;
  std::vector<PublicKey> trusted_leaf_public_keys_;
  std::optional<bool> vorl_server_;
  std::optional<EnforcementPolicy> revocation_policy_;
  bool check_subject_common_name_ = false;
  bool require_secure_renegotiation_ = false;
  bool fetch_intermediates_ = true;
  bool fips_ = false;
  wbtls::ConnectionType connection_type_ = ConnectionType::TLS;
  std::vector<std::string> alpn_protocols_;
  std::string aia_cache_path_;
  std::optional<int64_t> verification_time_;
};

// The maker's service domains, in the order the maker-server test tries them.
extern const char* const kVorlServiceDomains[2];

}  // namespace wbtls
