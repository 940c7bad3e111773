// Public and private keys on OpenSSL's EVP interface, with signing and signature checks.
//
// Keys are values that share their OpenSSL handle; once built they are only read, so a key may be
// read from several threads. Key material is never written to a log.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "wbtls/ossl_ptr.h"
#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

// Key types; the first four equal OpenSSL's key identifiers.
enum KeyType : int32_t {
  kKeyRSA = 6,        // RSA
  kKeyEC = 408,       // elliptic curve
  kKeyX25519 = 1034,  // X25519 (agreement only)
  kKeyEd25519 = 1087, // Ed25519
  kKeyMLDSA65 = 1035, // ML-DSA-65 (provider key)
  kKeyOther = 1036,   // any other key, and the value before a key is known
};

// What a signature preparation carries to `SignInto`.
struct SignContext {
  const unsigned char* data = nullptr;
  size_t length = 0;
  size_t sig_length = 0;
  std::shared_ptr<EVP_MD_CTX> md_ctx;
};

class ISigner {
 public:
  virtual ~ISigner() = default;
  virtual ErrorOrResult<size_t> SignInto(unsigned char* buffer, const SignContext& context) const = 0;
  virtual ErrorOrResult<Bytes> Sign(const Bytes& data) const = 0;
  virtual ErrorOrResult<SignContext> PrepareSign(const unsigned char* data, size_t length) const = 0;
};

class ISigVerifier {
 public:
  virtual ~ISigVerifier() = default;
  virtual Status Verify(const unsigned char* data, size_t length, const unsigned char* sig,
                        size_t sig_length) const = 0;
  virtual Status Verify(const Bytes& data, const Bytes& sig) const = 0;
};

// The part both key classes share: the handle, the key's export and its type.
class Key {
 public:
  // Exports a key in the form its class and type call for.
  class IExtractor {
   public:
    virtual ~IExtractor() = default;
    // Writes the export into `out` (when not null, at most `size` bytes); returns its length.
    virtual ErrorOrResult<size_t> Extract(int32_t key_type, EVP_PKEY* key, unsigned char* out,
                                          size_t size) const = 0;
    virtual int WritePEM(int mode, BIO* bio, EVP_PKEY* key, const EVP_CIPHER* cipher, unsigned char* pass,
                         int pass_len, pem_password_cb* cb, void* cb_arg) const = 0;
  };

  virtual ~Key() = default;

  EVP_PKEY* Handle() const { return pkey_.get(); }
  EVP_PKEY_Ptr SharedHandle() const { return pkey_; }
  int32_t Type() const { return key_type_; }
  // The key's export: DER for RSA, EC and other keys; raw bytes for X25519, Ed25519, ML-DSA-65.
  const Bytes& Encoded() const { return encoded_; }
  // PEM text of the key (`mode` 0 PKCS#8, 1 traditional for private keys; ignored for public ones).
  ErrorOrResult<std::string> ToPEM(int mode = 0) const;

  // Equal when OpenSSL's key comparison answers 1.
  bool operator==(const Key& other) const;

 protected:
  Key(std::shared_ptr<const IExtractor> extractor, EVP_PKEY_Ptr pkey)
      : extractor_(std::move(extractor)), pkey_(std::move(pkey)) {}
  // Determines the type and fills the export.
  Status init();

  std::shared_ptr<const IExtractor> extractor_;
  EVP_PKEY_Ptr pkey_;
  Bytes encoded_;
  int32_t key_type_ = kKeyOther;
};

// The key type of a handle (an error for a provider key of unknown kind).
ErrorOrResult<int32_t> DetermineKeyType(EVP_PKEY* key);

struct PKCS12Contents;  // certpool.h

class PrivateKey : public ISigner, public Key {
 public:
  class Extractor;
  // A private key holding `pkey`.
  static ErrorOrResult<PrivateKey> FromPKey(EVP_PKEY_Ptr pkey);
  // Reads PKCS#12 data: the leaf (carrying the key when there is one), the key and the further
  // certificates. Defined with the certificate pool.
  static ErrorOrResult<PKCS12Contents> FromPKCS12(const Bytes& data, const std::string& password);

  ErrorOrResult<size_t> SignInto(unsigned char* buffer, const SignContext& context) const override;
  ErrorOrResult<Bytes> Sign(const Bytes& data) const override;
  ErrorOrResult<SignContext> PrepareSign(const unsigned char* data, size_t length) const override;

 private:
  explicit PrivateKey(EVP_PKEY_Ptr pkey);
};

class PublicKey : public ISigVerifier, public Key {
 public:
  class Extractor;
  // A new, independent public key rebuilt from the public parameters of `pkey`.
  static ErrorOrResult<PublicKey> FromPKey(const EVP_PKEY_Ptr& pkey);
  // The key of a certificate, shared with it (keys never change once decoded): `pkey` as the
  // certificate decoded it and `bitstring`, the certificate's subject-key bits, which are the
  // key's encoding for RSA, EC, X25519 and Ed25519 keys (other types are encoded once here).
  static ErrorOrResult<PublicKey> FromCertificateKey(EVP_PKEY_Ptr pkey, const Bytes& bitstring);

  Status Verify(const unsigned char* data, size_t length, const unsigned char* sig,
                size_t sig_length) const override;
  Status Verify(const Bytes& data, const Bytes& sig) const override;

  // OpenSSL's public-key print (indent 2).
  ErrorOrResult<std::string> DebugSummary() const;

 private:
  explicit PublicKey(EVP_PKEY_Ptr pkey);
};

}  // namespace wbtls
