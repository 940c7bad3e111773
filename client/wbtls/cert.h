// The library's parsed view of one X.509 certificate.
//
// A `Certificate` is built once by a factory, which extracts every field the verifier, the
// override lists, the chain printer and the host's one-line certificate string ask for; no factory
// returns a partly parsed record. Afterwards it is a plain value sharing its OpenSSL handles; it
// may be read from several threads at once.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "wbtls/key.h"
#include "wbtls/ossl_ptr.h"
#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

// Inputs longer than this are refused by the certificate and bundle parsers.
inline constexpr size_t kMaxCertificateInputBytes = 16777216;

// A subject or issuer name with its common and organization names.
class CertificateName {
 public:
  CertificateName() = default;
  // Takes ownership of `name` (may be null). Never fails: missing entries give empty texts.
  static CertificateName FromX509Name(X509_NAME_Ptr name);

  std::string CommonName() const { return common_name_; }
  std::string OrganizationName() const { return organization_name_; }
  X509_NAME* Handle() const { return name_.get(); }
  // RFC 2253 one-line form, or "<error getting debug summary>".
  std::string DebugSummary() const;

  // Equal when OpenSSL's name comparison answers 0.
  bool operator==(const CertificateName& other) const;

 private:
  X509_NAME_Ptr name_;
  std::string common_name_;
  std::string organization_name_;
};

struct CertificateNameHash {
  size_t operator()(const CertificateName& name) const { return std::hash<std::string>()(name.CommonName()); }
};

enum class FingerprintType : int32_t {
  SHA1 = 0,
  SHA256 = 1,
};

enum class FingerprintFormat : int32_t {
  Colons = 0,   // "0A:FF" as stored
  Blanks = 1,   // "0A FF"
  Bare = 2,     // "0AFF"
};

class Fingerprint {
 public:
  Fingerprint() = default;
  // SHA1 needs 20 bytes, SHA256 32 bytes.
  static ErrorOrResult<Fingerprint> FromRaw(FingerprintType type, const Bytes& raw);

  const Bytes& Raw() const { return raw_; }
  const std::string& Hex() const { return hex_; }
  FingerprintType Type() const { return type_; }
  std::string ToString(FingerprintFormat format = FingerprintFormat::Colons) const;

 private:
  Bytes raw_;
  std::string hex_;
  FingerprintType type_ = FingerprintType::SHA256;
};

// A validity time: broken-down form (all zero when conversion failed) and OpenSSL's printed text.
class CertificateTime {
 public:
  CertificateTime() = default;
  static CertificateTime FromASN1Time(const ASN1_TIME* time);

  const struct tm& Tm() const { return tm_; }
  std::string ToString() const { return text_; }
  // "%m/%d/%Y"; empty for a time that failed to convert.
  std::string FormatDate() const;

 private:
  struct tm tm_ {};
  std::string text_;
};

enum class KeyUsage : int32_t {
  DigitalSignature = 0,
  KeyEncipherment = 1,
  DataEncipherment = 2,
  NonRepudiation = 3,
  KeyAgreement = 4,
  KeyCertSign = 5,
  CRLSign = 6,
  EncipherOnly = 7,
  DecipherOnly = 8,
};

enum class ExtendedKeyUsage : int32_t {
  ClientAuth = 0,
  ServerAuth = 1,
  OCSPSigning = 2,
  EmailProtection = 3,
  CodeSigning = 4,
  TimeStamping = 5,
};

// Names of the codes ("digitalSignature", "serverAuth", ...); "???" for any other value.
std::string KeyUsageName(KeyUsage usage);
std::string ExtendedKeyUsageName(ExtendedKeyUsage usage);

enum class CertificateFormat : int32_t {
  PEM = 0,
  DER = 1,
  PKCS12 = 2,
  PKCS7DER = 3,
  PKCS7PEM = 4,
};

class Certificate {
 public:
  Certificate() = default;

  static ErrorOrResult<Certificate> FromX509(X509_Ptr x509);
  // Takes ownership of the pointer.
  static ErrorOrResult<Certificate> FromX509(::X509* x509);
  static ErrorOrResult<Certificate> FromDER(const Bytes& der);
  static ErrorOrResult<Certificate> FromPEM(const std::string& pem);
  static ErrorOrResult<Certificate> FromPKCS7(const Bytes& data, CertificateFormat format);
  static ErrorOrResult<Certificate> FromPKCS12(const Bytes& data, const std::optional<std::string>& password);
  static ErrorOrResult<Certificate> FromSerialized(const Bytes& data,
                                                   std::optional<CertificateFormat> format = std::nullopt,
                                                   const std::optional<std::string>& password = std::nullopt);
  static ErrorOrResult<Certificate> FromX509Info(X509_INFO* info);

  // Records of the certificates that connections present. The same servers' chains and roots come
  // back on every handshake and a record is a pure function of its bytes, so the most recent
  // records are kept process-wide by their DER and handed out again instead of being parsed anew
  // (a failed parse is never kept). `FromX509Recent` gives the record `x509` as its handle, so the
  // record holds the very object it was asked about. Any thread.
  static ErrorOrResult<Certificate> FromX509Recent(X509_Ptr x509);
  static ErrorOrResult<Certificate> FromDERRecent(const Bytes& der);

  X509_Ptr X509() const { return x509_; }
  CertificateName Subject() const { return subject_; }
  CertificateName Issuer() const { return issuer_; }
  std::vector<std::string> DNSNames() const { return dns_names_; }
  Fingerprint SHA1Fingerprint() const { return sha1_; }
  Fingerprint SHA256Fingerprint() const { return sha256_; }
  CertificateTime NotBefore() const { return not_before_; }
  CertificateTime NotAfter() const { return not_after_; }
  Bytes DER() const { return der_; }
  std::string OCSPResponderURL() const { return ocsp_url_; }
  std::string SerialNumber() const { return serial_; }
  Bytes SerialNumberBytes() const { return serial_bytes_; }
  Fingerprint PublicKeySHA1Fingerprint() const { return pubkey_sha1_; }
  Fingerprint PublicKeySHA256Fingerprint() const { return pubkey_sha256_; }
  std::vector<KeyUsage> KeyUsages() const { return key_usages_; }
  std::vector<ExtendedKeyUsage> ExtendedKeyUsages() const { return ext_key_usages_; }
  int32_t Version() const { return version_; }
  bool IsEV() const { return ev_; }
  bool MustStaple() const { return must_staple_; }
  std::optional<wbtls::PublicKey> PublicKey() const { return public_key_; }
  std::string CAIssuersURL() const { return ca_issuers_url_; }
  std::optional<wbtls::PrivateKey> PrivateKey() const { return private_key_; }
  void SetPrivateKey(wbtls::PrivateKey key) { private_key_ = std::move(key); }

  bool IsSelfSigned() const;
  ErrorOrResult<std::string> DebugSummary() const;
  ErrorOrResult<std::string> ToPEM() const;

 private:
  Status parse();

  X509_Ptr x509_;
  CertificateName subject_;
  CertificateName issuer_;
  std::vector<std::string> dns_names_;
  Fingerprint sha1_;
  Fingerprint sha256_;
  CertificateTime not_before_;
  CertificateTime not_after_;
  Bytes der_;
  std::string ocsp_url_;
  std::string serial_;
  Bytes serial_bytes_;
  Fingerprint pubkey_sha1_;
  Fingerprint pubkey_sha256_;
  std::vector<KeyUsage> key_usages_;
  std::vector<ExtendedKeyUsage> ext_key_usages_;
  int32_t version_ = 0;
  bool ev_ = false;
  bool must_staple_ = false;
  std::optional<wbtls::PublicKey> public_key_;  // present in every parsed record
  std::string ca_issuers_url_;
  std::optional<wbtls::PrivateKey> private_key_;
};

}  // namespace wbtls
