// A set of trusted or candidate certificates without duplicates (by SHA-256 fingerprint), filled
// from PEM, PKCS#7 or PKCS#12 data and turned into an OpenSSL store when a verification needs one.
//
// A plain value that only grows. Pools shared between threads are filled once and only read
// afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wbtls/cert.h"
#include "wbtls/result.h"

namespace wbtls {

// Most certificates one PEM bundle may hold.
inline constexpr size_t kMaxBundleEntries = 10000;

// What a PKCS#12 file holds.
struct PKCS12Contents {
  std::shared_ptr<Certificate> leaf;      // carries `key` when both are present; may be empty
  std::shared_ptr<PrivateKey> key;        // may be empty
  std::vector<Certificate> certificates;  // the further certificates, in the file's order
};

class CertPool {
 public:
  // Adds the certificate unless one with the same SHA-256 fingerprint is present.
  void Add(const Certificate& cert);

  // Reads every certificate of a PEM text; single unreadable entries are skipped (logged).
  // Empty text succeeds and adds nothing; text without any PEM block gives "no certs found".
  Status AddFromPEM(const std::string& pem);
  // Reads the certificates of a signed PKCS#7 object (`PKCS7DER`: DER, anything else: PEM).
  Status AddFromPKCS7(const Bytes& data, CertificateFormat format);
  // Reads a PKCS#12 file: the leaf (with its key) first, then the further certificates.
  Status AddFromPKCS12(const Bytes& data, const std::optional<std::string>& password);

  bool Contains(const Certificate& cert) const;
  bool ContainsSubject(const CertificateName& name) const;
  std::vector<Certificate> Certificates() const { return certs_; }
  size_t Size() const { return certs_.size(); }

  // A new store holding every certificate of the pool.
  ErrorOrResult<X509_STORE_Ptr> ToX509Store() const;

 private:
  std::vector<Certificate> certs_;
  std::unordered_map<Bytes, bool> fingerprints_;
  std::unordered_map<CertificateName, bool, CertificateNameHash> subjects_;
};

}  // namespace wbtls
