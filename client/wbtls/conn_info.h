// The per-connection record of a verified TLS connection, and the verify-listener interface.
//
// Filled on the thread that runs the handshake (for libcurl the request's worker thread) and read
// afterwards by its owner on that thread; readers get copies. No locks.
#pragma once

#include <openssl/ct.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wbtls/cert_chain.h"
#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

// One signed certificate timestamp the server sent.
struct SCTRecord {
  // Validation status of an SCT.
  enum Status : int32_t {
    kNotValidated = 0,
    kInvalid = 1,
    kValid = 2,
  };
  std::string log_name;        // description of the issuing log
  uint64_t timestamp_ms = 0;   // milliseconds since 1970-01-01 UTC
  Bytes raw;                   // TLS wire form as received
  std::shared_ptr<SCT> handle;
  int32_t validation_status = kNotValidated;
  // Where it came from (OpenSSL's sct_source_t: certificate, TLS extension, OCSP response); it
  // decides what the timestamp signs.
  int32_t source = SCT_SOURCE_UNKNOWN;
};

// Revocation status of a connection.
enum RevocationStatus : int32_t {
  kRevocationUnknown = 0,
  kRevocationChecked = 1,
  kRevocationNotChecked = 2,
};

// "unknown", "checked", "notchecked", or "???".
std::string RevocationStatusName(int32_t status);

class ConnInfo {
 public:
  // Handshake and verification facts (the pipeline and the connection write them directly).
  CertificateChain chain_;
  std::optional<int32_t> version_;
  std::optional<std::string> cipher_;
  std::optional<std::string> group_;
  std::string error_message_;
  Bytes ocsp_staple_;
  std::string ocsp_staple_text_;
  bool handshake_complete_ = false;
  bool chain_verified_ = false;
  bool is_ct_enabled_ = false;
  std::vector<SCTRecord> scts_;
  bool webpki_root_ = false;
  bool bundled_root_ = false;
  bool trusted_by_lfw_ = false;
  bool trusted_by_leaf_ = false;
  int32_t revocation_status_ = kRevocationUnknown;
  bool trusted_by_bundled_ = false;
  bool staple_retried_ = false;
  bool has_ocsp_staple_ = false;
  bool secure_renegotiation_ = false;
  int64_t verify_duration_ms_ = 0;
  std::optional<std::string> alpn_;
  bool is_quic_ = false;

  CertificateChain GetChain() const { return chain_; }
  bool HasOCSPStaple() const { return has_ocsp_staple_; }
  int64_t GetVerifyDuration() const { return verify_duration_ms_; }

  // The version name, the cipher, the ALPN protocol; "handshake not complete" / "(none)" errors.
  ErrorOrResult<std::string> GetVersion() const;
  ErrorOrResult<std::string> GetCipher() const;
  ErrorOrResult<std::string> GetALPN() const;
  std::optional<int32_t> GetVersionCode() const { return version_; }
  std::optional<std::string> GetGroup() const { return group_; }
  std::string GetErrorMessage() const { return error_message_; }
  Bytes GetOCSPStaple() const { return ocsp_staple_; }
  std::string GetOCSPStapleText() const { return ocsp_staple_text_; }
  bool IsHandshakeComplete() const { return handshake_complete_; }
  bool IsChainVerified() const { return chain_verified_; }
  bool IsCTEnabled() const { return is_ct_enabled_; }
  std::vector<SCTRecord> GetSCTs() const { return scts_; }
  bool IsWebPKIRoot() const { return webpki_root_; }
  bool IsBundledRoot() const { return bundled_root_; }
  bool IsTrustedByLFW() const { return trusted_by_lfw_; }
  bool IsTrustedByLeaf() const { return trusted_by_leaf_; }
  int32_t GetRevocationStatus() const { return revocation_status_; }
  bool IsTrustedByBundled() const { return trusted_by_bundled_; }
  bool IsStapleRetried() const { return staple_retried_; }
  bool HasSecureRenegotiation() const { return secure_renegotiation_; }
  bool IsQUIC() const { return is_quic_; }

  // Marks the chain verified and stores it (given the record's own chain, only marks it).
  void SetChain(const CertificateChain& chain);
  // Stores the stapled OCSP response and, when it parses and prints within 16 MiB, its text.
  void SetStaple(const Bytes& staple);
};

// Told at the end of every verification that reached the verifier's pipeline.
class IVerifyListener {
 public:
  virtual ~IVerifyListener() = default;
  virtual void OnVerifyComplete(bool ok) = 0;
};

}  // namespace wbtls
