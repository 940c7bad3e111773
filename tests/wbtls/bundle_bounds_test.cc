// Oversized certificate bundles are refused by their entry count: PEM by its markers before any
// block is decoded, PKCS#7 by the size of its certificate set before any entry joins the pool.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "cert_fixtures.h"
#include "wbtls/cert.h"
#include "wbtls/certpool.h"

namespace wbtls {
namespace {

using wbtls::testing::ReadFixture;

// A signed-data PKCS#7 object (DER) carrying `count` copies of the certificate `der`.
std::string Pkcs7WithCopies(const std::string& der, size_t count) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PKCS7* p7 = PKCS7_new();
  std::string out;
  if (x != nullptr && p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
      PKCS7_content_new(p7, NID_pkcs7_data) == 1) {
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) ok = PKCS7_add_certificate(p7, x) == 1;
    unsigned char* encoded = nullptr;
    const int len = ok ? i2d_PKCS7(p7, &encoded) : -1;
    if (len > 0) out.assign(reinterpret_cast<const char*>(encoded), static_cast<size_t>(len));
    OPENSSL_free(encoded);
  }
  PKCS7_free(p7);
  X509_free(x);
  return out;
}

TEST(WbtlsBundleBounds, EntryCountIsCheckedBeforeDecoding) {
  const std::string pem = ReadFixture("mixed.pem");
  const std::string der = ReadFixture("mixed.der");
  ASSERT_FALSE(pem.empty());
  ASSERT_FALSE(der.empty());
  std::string many_pem;
  for (size_t i = 0; i <= kMaxBundleEntries; ++i) many_pem += pem;
  ASSERT_LE(many_pem.size(), kMaxCertificateInputBytes);
  // Markers alone count: a bundle of empty blocks is refused the same way, without any parse.
  std::string many_markers;
  for (size_t i = 0; i <= kMaxBundleEntries; ++i) many_markers += "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  const std::string few_p7 = Pkcs7WithCopies(der, 3);

  struct Case {
    const char* name;
    std::string data;
    bool pkcs7;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"pem over the bound", many_pem, false, "too many entries in PEM data: 10001"},
      {"pem markers over the bound", many_markers, false, "too many entries in PEM data: 10001"},
      {"pkcs7 within the bound", few_p7, true, ""},
      {"pem within the bound", pem + pem, false, ""},
  };
  for (const auto& c : cases) {
    CertPool pool;
    const Status status = c.pkcs7 ? pool.AddFromPKCS7(c.data, CertificateFormat::PKCS7DER) : pool.AddFromPEM(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(status.Ok()) << c.name;
      EXPECT_EQ(pool.Size(), 1u) << c.name;  // the copies are one certificate
    } else {
      ASSERT_TRUE(status.IsError()) << c.name;
      EXPECT_EQ(status.GetError()->Message(), c.error) << c.name;
      EXPECT_EQ(pool.Size(), 0u) << c.name;
    }
  }
}

// A PKCS#7 set can only be counted once it is decoded (the slow part of this test, some seconds under
// the sanitizers); the entries are refused before any of them becomes a certificate of the pool.
TEST(WbtlsBundleBounds, Pkcs7SetOverTheBoundIsRefused) {
  const std::string many_p7 = Pkcs7WithCopies(ReadFixture("mixed.der"), kMaxBundleEntries + 1);
  ASSERT_FALSE(many_p7.empty());
  CertPool pool;
  const Status status = pool.AddFromPKCS7(many_p7, CertificateFormat::PKCS7DER);
  ASSERT_TRUE(status.IsError());
  EXPECT_EQ(status.GetError()->Message(), "too many entries in PKCS7 data: 10001");
  EXPECT_EQ(pool.Size(), 0u);
}

}  // namespace
}  // namespace wbtls
