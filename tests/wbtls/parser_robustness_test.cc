// Damaged and truncated input for the certificate and bundle parsers: every call must answer an
// error or a certificate, never crash or read out of bounds (the suite runs under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cert_fixtures.h"
#include "wbtls/cert.h"
#include "wbtls/cert_chain.h"
#include "wbtls/certpool.h"

namespace wbtls {
namespace {

using testing::ReadFixture;

void ParseEveryWay(const std::string& data) {
  (void)Certificate::FromSerialized(data);
  (void)Certificate::FromSerialized(data, std::nullopt, std::string("fixture-pass"));
  CertPool pool;
  (void)pool.AddFromPEM(data);
  (void)pool.AddFromPKCS7(data, CertificateFormat::PKCS7DER);
  (void)pool.AddFromPKCS12(data, std::string("fixture-pass"));
}

TEST(WbtlsParserRobustness, TruncatedInputs) {
  for (const char* name : {"mixed.der", "chain.p7b", "leaf.p12"}) {
    std::string data = ReadFixture(name);
    ASSERT_FALSE(data.empty()) << name;
    for (size_t len = 0; len < data.size(); len += (len < 64 ? 1 : 7)) {
      auto cert = Certificate::FromDER(data.substr(0, len));
      if (std::string(name) == "mixed.der") {
        EXPECT_TRUE(cert.IsError()) << len;
      }
      ParseEveryWay(data.substr(0, len));
    }
  }
  std::string pem = ReadFixture("chain.pem");
  for (size_t len = 0; len < pem.size(); len += 13) {
    CertPool pool;
    auto status = pool.AddFromPEM(pem.substr(0, len));
    EXPECT_LE(pool.Size(), 3u);
    (void)status;
  }
}

TEST(WbtlsParserRobustness, FlippedBytes) {
  std::mt19937 rng(20240102);
  struct Input {
    const char* name;
    int rounds;  // PKCS#12 key derivation is slow: fewer rounds there
  };
  for (const Input& input : {Input{"mixed.der", 150}, Input{"ed448.der", 100}, Input{"chain.p7b", 100},
                             Input{"chain.p12", 20}}) {
    const char* name = input.name;
    std::string data = ReadFixture(name);
    ASSERT_FALSE(data.empty()) << name;
    std::uniform_int_distribution<size_t> pos(0, data.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < input.rounds; ++i) {
      std::string damaged = data;
      for (int k = 0; k < 1 + i % 4; ++k) damaged[pos(rng)] = static_cast<char>(byte(rng));
      auto cert = Certificate::FromDER(damaged);
      if (cert.Ok()) {
        // Whatever parsed must be usable.
        (void)cert.Value().DebugSummary();
        (void)cert.Value().ToPEM();
        (void)CertificateChain({cert.Value()}).ToLegacyString("h", 0);
      }
      ParseEveryWay(damaged);
    }
  }
}

}  // namespace
}  // namespace wbtls
