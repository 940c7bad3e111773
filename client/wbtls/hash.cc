/*
 * Computes digests picked by a numeric code through OpenSSL's EVP calls. A Hasher keeps its first
 * setup error, and Update and FinalizeXOF return that error instead of touching the context. Hash
 * runs the whole sequence once: construct, update, finalize.
 */
#include "wbtls/hash.h"

#include "wbtls/ossl_ptr.h"

namespace wbtls {
namespace {

// An unlisted code gives SHA-256 instead of an error.
const EVP_MD* DigestFor(int32_t algorithm) {
  switch (algorithm) {
    case kHashSHA384: return EVP_sha384();
    case kHashSHA512: return EVP_sha512();
    case kHashBLAKE2s256: return EVP_blake2s256();
    case kHashBLAKE2b512: return EVP_blake2b512();
    case kHashSHA3_256: return EVP_sha3_256();
    case kHashSHA3_512: return EVP_sha3_512();
    case kHashSHAKE128: return EVP_shake128();
    case kHashSHAKE256: return EVP_shake256();
    default: return EVP_sha256();
  }
}

bool IsXOF(int32_t algorithm) { return algorithm == kHashSHAKE128 || algorithm == kHashSHAKE256; }

}  // namespace

Hasher::Hasher(int32_t algorithm) : algorithm_(algorithm) {
  ctx_.reset(EVP_MD_CTX_new(), OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>());
  const EVP_MD* md = DigestFor(algorithm);
  if (!ctx_ || md == nullptr) {
    error_ = MakeError("failed to load hash algorithm");
    return;
  }
  if (EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) error_ = MakeSSLError(0, "fail to init hasher");
}

Status Hasher::checkState() const {
  if (error_) return error_;
  if (finalized_) return MakeError("hasher already finalized");
  return OkStatus();
}

Status Hasher::Update(const void* data, size_t length) {
  auto state = checkState();
  if (state.IsError()) return state;
  if (EVP_DigestUpdate(ctx_.get(), data, length) != 1) return MakeSSLError(0, "failed to update hasher");
  return OkStatus();
}

Status Hasher::FinalizeXOF(unsigned char* out, size_t length) {
  // Only the extendable-output algorithms take this finalize; codes above 8 take none.
  if (!IsXOF(algorithm_)) return MakeError("invalid hash algorithm for finalize type");
  // The algorithm test comes first, so a SHA-256 hasher reports the wrong finalize type even if
  // its setup failed.
  auto state = checkState();
  if (state.IsError()) return state;
  // Set before the OpenSSL call, so a failed finalize also ends the hasher and later calls get
  // "hasher already finalized".
  finalized_ = true;
  if (EVP_DigestFinalXOF(ctx_.get(), out, length) != 1) return MakeSSLError(0, "failed to finalizexof hasher");
  return OkStatus();
}

// A code outside the SHAKE pair fails only at the finalize step. Code 7 with output_length 32
// returns 32 bytes of SHAKE128.
ErrorOrResult<Bytes> Hash(const Bytes& data, size_t output_length, int32_t algorithm) {
  Hasher hasher(algorithm);
  auto update = hasher.Update(data.data(), data.size());
  if (update.IsError()) return update.GetError();
  Bytes out(output_length, '\0');
  auto fin = hasher.FinalizeXOF(reinterpret_cast<unsigned char*>(out.data()), out.size());
  if (fin.IsError()) return fin.GetError();
  return out;
}

}  // namespace wbtls
