// Digests by algorithm code on OpenSSL's EVP interface. A `Hasher` belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

enum HashAlgorithm : int32_t {
  kHashSHA256 = 0,      // SHA-256 (also any code not listed)
  kHashSHA384 = 1,      // SHA-384
  kHashSHA512 = 2,      // SHA-512
  kHashBLAKE2s256 = 3,  // BLAKE2s-256
  kHashBLAKE2b512 = 4,  // BLAKE2b-512
  kHashSHA3_256 = 5,    // SHA3-256
  kHashSHA3_512 = 6,    // SHA3-512
  kHashSHAKE128 = 7,    // SHAKE128, extendable output
  kHashSHAKE256 = 8,    // SHAKE256, extendable output
};

// A digest in progress: usable, then finalized. An error met at construction is kept and returned
// by every later call.
class Hasher {
 public:
  explicit Hasher(int32_t algorithm);

  Status Update(const void* data, size_t length);
  // Fills `length` bytes of extendable output (SHAKE128 and SHAKE256 only).
  Status FinalizeXOF(unsigned char* out, size_t length);

 private:
  Status checkState() const;

  std::shared_ptr<EVP_MD_CTX> ctx_;
  bool finalized_ = false;
  ErrorPtr error_;
  int32_t algorithm_;
};

// One-shot extendable-output hash of `data` into `output_length` bytes.
ErrorOrResult<Bytes> Hash(const Bytes& data, size_t output_length, int32_t algorithm);

}  // namespace wbtls
