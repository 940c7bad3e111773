// The peer's certificate chain as the server sent it, leaf first. A plain value; several threads
// may read one chain as long as none changes it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wbtls/cert.h"
#include "wbtls/result.h"

namespace wbtls {

// Longest chain taken from outside input.
inline constexpr size_t kMaxChainLength = 100;

class CertificateChain {
 public:
  CertificateChain() = default;
  explicit CertificateChain(std::vector<Certificate> certs) : certs_(std::move(certs)) {}

  // Every entry duplicated and parsed in order; the first bad entry fails the call. Null gives an
  // empty chain.
  static ErrorOrResult<CertificateChain> FromX509Stack(const STACK_OF(X509) * stack);

  // A stack borrowing the chain's X509 objects; it must not outlive the chain.
  ErrorOrResult<X509_STACK_Ptr> ToX509Stack() const;

  ErrorOrResult<Certificate> Leaf() const;
  // The second certificate; the leaf itself for a chain of one.
  ErrorOrResult<Certificate> Issuer() const;
  ErrorOrResult<Certificate> Root() const;
  CertificateChain WithoutLeaf() const;
  bool Empty() const { return certs_.empty(); }
  size_t Size() const { return certs_.size(); }
  const std::vector<Certificate>& Certificates() const { return certs_; }
  void Append(Certificate cert) { certs_.push_back(std::move(cert)); }

  // Colon-separated hex digest over the DER of every certificate but the leaf.
  ErrorOrResult<std::string> Digest(const EVP_MD* md) const;
  ErrorOrResult<std::string> CAFingerprint() const { return Digest(EVP_sha256()); }

  // The host's one-line certificate string:
  // "FingerPrint:..;FPSHA1:..;SN:..;Subject:..;Issuer:..;CA FingerPrint:..;Request Host:..;
  //  DNS Names:..;Error:..;SubjectOrgName:..;IssuerOrgName:..;ValidStart:..;ValidExpiry:.."
  ErrorOrResult<std::string> ToLegacyString(const std::string& request_host, int32_t error) const;

  // A DER OCSP request for the leaf, its CertID by SHA-1 over the second certificate as issuer:
  // one entry, no nonce, unsigned.
  ErrorOrResult<Bytes> MakeOCSPRequest() const;

 private:
  std::vector<Certificate> certs_;
};

}  // namespace wbtls
