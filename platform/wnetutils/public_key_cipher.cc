/*
 * Encrypts a short text to an RSA public key through OpenSSL's EVP interface. The one entry point
 * picks the digest, parses and checks the key, sets up OAEP, then encrypts in two calls, the first
 * only to learn the buffer size. The output is cleared first and assigned last, so a failure
 * leaves it empty.
 */
#include "wnetutils/public_key_cipher.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace wnetutils {
namespace {

constexpr int kMinRsaBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

bool PublicKeyEncrypt(std::string_view der_public_key, std::string_view plaintext, int mode,
                      std::string& ciphertext) {
  ciphertext.clear();
  const EVP_MD* md = nullptr;
  if (mode == kPublicKeyModeOaepSha1) {
    md = EVP_sha1();
  } else if (mode == kPublicKeyModeOaepSha256) {
    md = EVP_sha256();
  } else {
    return false;
  }
  if (der_public_key.empty() || der_public_key.size() > 64 * 1024) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der_public_key.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_public_key.size())));
  // d2i_PUBKEY moves p past what it parsed, so p must land exactly on the end of the input.
  if (!key || p != reinterpret_cast<const unsigned char*>(der_public_key.data()) + der_public_key.size()) {
    return false;  // not DER, or trailing bytes
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < kMinRsaBits) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The padding is set before the digest, because OpenSSL accepts an OAEP digest only under OAEP
  // padding.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t out_size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_size, in, plaintext.size()) != 1) return false;
  std::string out(out_size, '\0');
  // With a 2048-bit key (256 bytes) and SHA-256, OAEP leaves room for 256 - 2 * 32 - 2 = 190
  // plaintext bytes.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_size, in, plaintext.size()) !=
      1) {
    return false;  // plaintext too long for the key and padding
  }
  out.resize(out_size);
  ciphertext = std::move(out);
  return true;
}

}  // namespace wnetutils
