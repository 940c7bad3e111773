#include "wnetutils/public_key_cipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string DerPublicKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string Decrypt(EVP_PKEY* key, const std::string& ciphertext, const EVP_MD* md) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  EVP_PKEY_decrypt(ctx, nullptr, &size, in, ciphertext.size());
  std::string out(size, '\0');
  int rc = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, in, ciphertext.size());
  EVP_PKEY_CTX_free(ctx);
  if (rc != 1) return "<decrypt failed>";
  out.resize(size);
  return out;
}

class PublicKeyCipher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rsa_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(rsa_); }
  static EVP_PKEY* rsa_;
};
EVP_PKEY* PublicKeyCipher::rsa_ = nullptr;

TEST_F(PublicKeyCipher, OwnerOfThePrivateKeyReadsBothModes) {
  ASSERT_NE(rsa_, nullptr);
  std::string der = DerPublicKey(rsa_);
  std::string secret(32, '\x5a');
  std::string sealed;
  ASSERT_TRUE(wnetutils::PublicKeyEncrypt(der, secret, wnetutils::kPublicKeyModeOaepSha256, sealed));
  EXPECT_EQ(sealed.size(), 256u);
  EXPECT_EQ(Decrypt(rsa_, sealed, EVP_sha256()), secret);
  ASSERT_TRUE(wnetutils::PublicKeyEncrypt(der, secret, wnetutils::kPublicKeyModeOaepSha1, sealed));
  EXPECT_EQ(Decrypt(rsa_, sealed, EVP_sha1()), secret);
}

TEST_F(PublicKeyCipher, RefusesBadModesKeysAndSizes) {
  std::string der = DerPublicKey(rsa_);
  std::string out;
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(der, "x", 0, out));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(der, "x", 3, out));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(der, std::string(191, 'a'), 2, out));  // OAEP-SHA-256 max is 190
  EXPECT_TRUE(wnetutils::PublicKeyEncrypt(der, std::string(190, 'a'), 2, out));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt("", "x", 2, out));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt("garbage", "x", 2, out));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(der + "x", "x", 2, out));
  EXPECT_TRUE(out.empty());

  Pkey small(EVP_RSA_gen(1024));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(DerPublicKey(small.get()), "x", 2, out));
  Pkey ec(EVP_EC_gen("P-256"));
  EXPECT_FALSE(wnetutils::PublicKeyEncrypt(DerPublicKey(ec.get()), "x", 2, out));
}

}  // namespace
