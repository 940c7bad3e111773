// The session key: generation, encipherment to the right public key, caching and silence in logs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "wNet/request/helpers/session_key_provider.h"
#include "wnetutils/text_encoding.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using wNet::SessionKeyProvider;
using Sensitive = Vek::CSensitiveStringT<char>;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey NewRsaKey() { return PKey(EVP_RSA_gen(2048), &EVP_PKEY_free); }

std::string PublicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Reverses the cookie form: percent-decoding, ",v2", base64, RSA-OAEP-SHA-256.
std::string Decipher(EVP_PKEY* key, const std::string& cookie_value) {
  std::string unescaped;
  for (size_t i = 0; i < cookie_value.size(); ++i) {
    if (cookie_value[i] == '%' && i + 2 < cookie_value.size()) {
      unescaped.push_back(static_cast<char>(std::stoi(cookie_value.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      unescaped.push_back(cookie_value[i]);
    }
  }
  const std::string suffix = ",v2";
  if (unescaped.size() < suffix.size() || unescaped.substr(unescaped.size() - suffix.size()) != suffix) return "";
  std::string cipher;
  if (!wnetutils::Base64Decode(unescaped.substr(0, unescaped.size() - suffix.size()), cipher)) return "";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                 &EVP_PKEY_CTX_free);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return "";
  }
  size_t out_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, cipher.size()) != 1) return "";
  std::string plain(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len, in, cipher.size()) != 1) {
    return "";
  }
  plain.resize(out_len);
  return plain;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class SessionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value domains(Json::arrayValue);
    domains.append("maker.test");
    platform::settings::Set("wnetutils.maker_domains", domains);
    platform::settings::Set("wnetutils.developer_domain", Json::Value("makerdev.test"));
    platform::settings::Set("wnet.session_key.maker_public_key", Json::Value(PublicPem(maker_.get())));
    platform::settings::Set("wnet.session_key.developer_public_key", Json::Value(PublicPem(developer_.get())));
    ambit::ClearMemoryLog();
  }
  void TearDown() override {
    Vek::clock::UseRealClock();
    platform::settings::ClearOverrides();
  }

  // No line of the memory log holds any of the texts.
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    for (const auto& entry : ambit::MemoryLogSnapshot()) {
      for (const auto& secret : secrets) {
        if (secret.size() < 8) continue;
        EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        EXPECT_EQ(entry.expression.find(secret), std::string::npos) << entry.expression;
        EXPECT_EQ(entry.message.find(secret.substr(0, 16)), std::string::npos) << entry.message;
      }
    }
  }

  PKey maker_ = NewRsaKey();
  PKey developer_ = NewRsaKey();
};

TEST_F(SessionKeyTest, KeyTravelsEncipheredToTheRightPublicKey) {
  QV_webservice::WNetCryptoUtilImp crypto;
  SessionKeyProvider provider;
  struct Case {
    const char* url;
    EVP_PKEY* key;
    int key_a;
  };
  const Case cases[] = {
      {"https://api.maker.test/v1", maker_.get(), 1},
      {"https://makerdev.test/x", developer_.get(), 0},
      {"wss://push.maker.test/ws", maker_.get(), 1},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    Sensitive key, header;
    ASSERT_TRUE(provider.GetHeaderValue(key, header, c.url)) << c.url;
    EXPECT_TRUE(IsHex64(key.view())) << c.url;
    EXPECT_EQ(provider.key_a(), c.key_a) << c.url;
    EXPECT_EQ(Decipher(c.key, std::string(header.view())), key.view()) << c.url;
    // The cookie value is one safe token.
    EXPECT_EQ(header.view().find_first_of(",; =\"\r\n"), std::string_view::npos) << c.url;
    seen.emplace_back(key.view());
    seen.emplace_back(header.view());
  }
  ExpectNotLogged(seen);
}

TEST_F(SessionKeyTest, OnlyHttpsMakerUrlsGetAKey) {
  QV_webservice::WNetCryptoUtilImp crypto;
  SessionKeyProvider provider;
  for (const char* url : {"http://api.maker.test/", "ws://maker.test/", "https://evil-maker.test/",
                          "https://maker.test@evil.com/", "https://example.test/", ""}) {
    Sensitive key = "stale", header = "stale";
    EXPECT_FALSE(provider.GetHeaderValue(key, header, url)) << url;
    EXPECT_TRUE(key.IsEmpty()) << url;
    EXPECT_TRUE(header.IsEmpty()) << url;
  }
}

TEST_F(SessionKeyTest, GeneratedKeysDiffer) {
  QV_webservice::WNetCryptoUtilImp crypto;
  SessionKeyProvider provider;
  Sensitive k1, h1, k2, h2;
  ASSERT_TRUE(provider.Generate(k1, h1, "https://maker.test/"));
  ASSERT_TRUE(provider.Generate(k2, h2, "https://maker.test/"));
  EXPECT_NE(k1.view(), k2.view());
  EXPECT_NE(h1.view(), h2.view());
  ExpectNotLogged({std::string(k1.view()), std::string(k2.view()), std::string(h1.view())});
}

TEST_F(SessionKeyTest, CachedForAnHourThenRenewed) {
  QV_webservice::WNetCryptoUtilImp crypto;
  Vek::clock::UseManualClock(1700000000LL * 1000000);
  SessionKeyProvider provider;
  const char* url = "https://api.maker.test/";
  Sensitive first, h, again, later, back;
  ASSERT_TRUE(provider.GetHeaderValue(first, h, url));
  Vek::clock::Advance(3599LL * 1000000);
  ASSERT_TRUE(provider.GetHeaderValue(again, h, url));
  EXPECT_EQ(again.view(), first.view());
  Vek::clock::Advance(1LL * 1000000);  // one hour after generation
  ASSERT_TRUE(provider.GetHeaderValue(later, h, url));
  EXPECT_NE(later.view(), first.view());
  // A clock that goes back never forces renewal.
  Vek::clock::UseManualClock(1600000000LL * 1000000);
  ASSERT_TRUE(provider.GetHeaderValue(back, h, url));
  EXPECT_EQ(back.view(), later.view());
}

TEST_F(SessionKeyTest, OtherKindOfHostGetsAKeyItCanRead) {
  QV_webservice::WNetCryptoUtilImp crypto;
  SessionKeyProvider provider;
  Sensitive k1, h1, k2, h2;
  ASSERT_TRUE(provider.GetHeaderValue(k1, h1, "https://maker.test/"));
  ASSERT_TRUE(provider.GetHeaderValue(k2, h2, "https://makerdev.test/"));
  EXPECT_EQ(Decipher(developer_.get(), std::string(h2.view())), k2.view());
}

TEST_F(SessionKeyTest, NoKeyWithoutCryptoUtilityOrUsablePublicKey) {
  SessionKeyProvider provider;
  Sensitive key, header;
  EXPECT_FALSE(provider.GetHeaderValue(key, header, "https://maker.test/"));  // no crypto utility
  EXPECT_FALSE(provider.Generate(key, header, "https://maker.test/"));

  QV_webservice::WNetCryptoUtilImp crypto;
  platform::settings::Set("wnet.session_key.maker_public_key", Json::Value("-----BEGIN PUBLIC KEY-----\nAAAA\n"));
  EXPECT_FALSE(provider.GetHeaderValue(key, header, "https://maker.test/"));
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_TRUE(header.IsEmpty());
}

TEST_F(SessionKeyTest, BuiltInPublicKeysAreUsable) {
  platform::settings::Set("wnet.session_key.maker_public_key", Json::Value());
  platform::settings::Set("wnet.session_key.developer_public_key", Json::Value());
  QV_webservice::WNetCryptoUtilImp crypto;
  SessionKeyProvider provider;
  Sensitive key, header;
  EXPECT_TRUE(provider.GetHeaderValue(key, header, "https://maker.test/"));
  EXPECT_TRUE(provider.GetHeaderValue(key, header, "https://makerdev.test/"));
  EXPECT_EQ(provider.key_a(), 0);
}

}  // namespace
