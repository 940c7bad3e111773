// Certificate transparency: SCTs signed at test time by test logs (P-256 keys made here), embedded
// in a re-signed leaf or delivered beside it, checked against the policy.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "recording_logger.h"
#include "trust_fixture.h"
#include "wbtls/ct.h"
#include "wbtls/trust_data_testing.h"
#include "wbtls/verifier.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

using wbtls_test::TrustFixture;

Bytes Der(int (*encode)(const X509_PUBKEY*, unsigned char**), const X509_PUBKEY* key) {
  int n = encode(key, nullptr);
  Bytes out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  encode(key, &p);
  return out;
}

Bytes Sha256(const Bytes& data) {
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  return Bytes(reinterpret_cast<char*>(digest), sizeof(digest));
}

void PutBigEndian(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

struct TestLog {
  std::shared_ptr<EVP_PKEY> key;
  Bytes id;
  std::string base64;
  std::string description;
};

TestLog MakeLog(const std::string& description) {
  TestLog log;
  log.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  int n = i2d_PUBKEY(log.key.get(), nullptr);
  Bytes spki(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(spki.data());
  i2d_PUBKEY(log.key.get(), &p);
  log.id = Sha256(spki);
  std::string b64(4 * ((spki.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(spki.data()), static_cast<int>(spki.size()));
  b64.resize(static_cast<size_t>(written));
  log.base64 = b64;
  log.description = description;
  return log;
}

// An SCT (TLS wire form) by `log` over an entry: type 0 signs a certificate, type 1 a
// precertificate (issuer key hash and TBS).
Bytes MakeSCT(const TestLog& log, int entry_type, const Bytes& entry, uint64_t timestamp_ms) {
  Bytes signed_data;
  signed_data += '\0';  // version 1
  signed_data += '\0';  // certificate timestamp
  PutBigEndian(signed_data, timestamp_ms, 8);
  PutBigEndian(signed_data, static_cast<uint64_t>(entry_type), 2);
  signed_data += entry;
  PutBigEndian(signed_data, 0, 2);  // no extensions
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, log.key.get());
  EVP_DigestSign(md.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signed_data.data()),
                 signed_data.size());
  Bytes sig(sig_len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                 reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
  sig.resize(sig_len);
  Bytes sct;
  sct += '\0';
  sct += log.id;
  PutBigEndian(sct, timestamp_ms, 8);
  PutBigEndian(sct, 0, 2);
  sct += '\x04';  // SHA-256
  sct += '\x03';  // ECDSA
  PutBigEndian(sct, sig.size(), 2);
  sct += sig;
  return sct;
}

Bytes WithLength24(const Bytes& body) {
  Bytes out;
  PutBigEndian(out, body.size(), 3);
  return out + body;
}

// The test logs, installed as the built-in list before anything builds the log store.
const std::vector<TestLog>& Logs() {
  static const std::vector<TestLog> logs = [] {
    std::vector<TestLog> made = {MakeLog("Test Op 'Alpha' log"), MakeLog("Test Op 'Beta2026'"),
                                 MakeLog("Unlisted 'Gamma' log")};
    testing::SetBuiltinCTLogsForTesting({{made[0].base64, made[0].description}, {made[1].base64, made[1].description}});
    return made;
  }();
  return logs;
}

class CT : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    Logs();
    auto store = ctLogStore();
    ASSERT_TRUE(store.Ok()) << store.GetError()->Message();
    now_ms_ = static_cast<uint64_t>(std::time(nullptr)) * 1000 - 60000;
    leaf_ = f_.Cert("leaf");
    issuer_ = f_.Cert("intermediate");
    X509_PUBKEY* issuer_key = X509_get_X509_PUBKEY(issuer_.X509().get());
    issuer_key_hash_ = Sha256(Der(i2d_X509_PUBKEY, issuer_key));
  }

  // The leaf re-issued with SCTs by `logs` embedded; their raw forms in `scts`.
  Certificate EmbeddedLeaf(const std::vector<int>& logs, std::vector<Bytes>* scts) {
    X509* x = X509_dup(leaf_.X509().get());
    int n = i2d_re_X509_tbs(x, nullptr);
    Bytes tbs(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(tbs.data());
    i2d_re_X509_tbs(x, &p);
    STACK_OF(SCT)* stack = sk_SCT_new_null();
    for (int i : logs) {
      Bytes raw = MakeSCT(Logs()[i], 1, issuer_key_hash_ + WithLength24(tbs), now_ms_);
      scts->push_back(raw);
      const auto* q = reinterpret_cast<const unsigned char*>(raw.data());
      sk_SCT_push(stack, o2i_SCT(nullptr, &q, static_cast<long>(raw.size())));
    }
    X509_add1_ext_i2d(x, NID_ct_precert_scts, stack, 0, 0);
    SCT_LIST_free(stack);
    BIO* bio = BIO_new_file(f_.pki().intermediate().key_file.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    return Certificate::FromX509(x).TakeValue();
  }

  struct Checked {
    Status status;
    ConnInfo info;
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  };

  Checked Check(const CertificateChain& chain, const std::vector<Bytes>& scts, const std::vector<int32_t>& sources,
                std::optional<EnforcementPolicy> policy, bool webpki_root) {
    Checked c;
    TLSConfig config;
    if (policy) config.SetCTPolicy(*policy);
    config.SetLogger(c.log);
    SSL_CTX_Ptr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    Verifier verifier;
    EXPECT_TRUE(verifier.Setup(ctx, config, &c.info).Ok());
    c.info.chain_ = chain;
    c.info.webpki_root_ = webpki_root;
    c.status = verifier.checkCT(scts, sources, 0);
    return c;
  }

  TrustFixture f_;
  uint64_t now_ms_ = 0;
  Certificate leaf_;
  Certificate issuer_;
  Bytes issuer_key_hash_;
};

TEST_F(CT, EmbeddedSCTsMeetTheEnforcedPolicyFromTwo) {
  std::vector<Bytes> two, one;
  Certificate leaf2 = EmbeddedLeaf({0, 1}, &two);
  Certificate leaf1 = EmbeddedLeaf({1}, &one);
  const int32_t embedded = SCT_SOURCE_X509V3_EXTENSION;

  Checked ok = Check(CertificateChain({leaf2, issuer_, f_.Cert("root")}), two, {embedded, embedded},
                     EnforcementPolicy::Enforce, true);
  ASSERT_TRUE(ok.status.Ok()) << ok.status.GetError()->Message();
  EXPECT_TRUE(ok.info.is_ct_enabled_);
  ASSERT_EQ(ok.info.scts_.size(), 2u);
  EXPECT_EQ(ok.info.scts_[0].log_name, "Test Op 'Alpha' log");  // quotes kept
  EXPECT_EQ(ok.info.scts_[1].log_name, "Test Op 'Beta2026'");
  for (const auto& record : ok.info.scts_) {
    EXPECT_EQ(record.validation_status, SCTRecord::kValid);
    EXPECT_EQ(record.source, embedded);
    EXPECT_EQ(record.timestamp_ms, now_ms_);
  }

  Checked lone = Check(CertificateChain({leaf1, issuer_}), one, {embedded}, EnforcementPolicy::Enforce, true);
  ASSERT_TRUE(lone.status.IsError());
  EXPECT_TRUE(ErrorIs<CTError>(lone.status.GetError()));
  ASSERT_EQ(lone.info.scts_.size(), 1u);
  EXPECT_EQ(lone.info.scts_[0].validation_status, SCTRecord::kValid);
  EXPECT_TRUE(lone.log->Contains("checkCT: enforce mode set, so returning CT error"));

  // The same SCT delivered twice counts once.
  Checked twice = Check(CertificateChain({leaf1, issuer_}), {one[0], one[0]}, {embedded, embedded},
                        EnforcementPolicy::Enforce, true);
  EXPECT_TRUE(ErrorIs<CTError>(twice.status.GetError()));
  EXPECT_EQ(twice.info.scts_.size(), 2u);
}

TEST_F(CT, PolicyApplicationAndWhatIsStillRecorded) {
  std::vector<Bytes> two;
  Certificate leaf2 = EmbeddedLeaf({0, 1}, &two);
  const std::vector<int32_t> embedded = {SCT_SOURCE_X509V3_EXTENSION, SCT_SOURCE_X509V3_EXTENSION};

  // A private root: the enforced policy does not apply, even without SCTs.
  Checked private_root = Check(CertificateChain({leaf_, issuer_}), {}, {}, EnforcementPolicy::Enforce, false);
  ASSERT_TRUE(private_root.status.Ok());
  EXPECT_FALSE(private_root.info.is_ct_enabled_);
  EXPECT_TRUE(private_root.log->Contains("checkCT: permissive mode set"));

  // No policy: success, yet the SCTs are parsed, validated and recorded.
  Checked unset = Check(CertificateChain({leaf2, issuer_}), two, embedded, std::nullopt, true);
  ASSERT_TRUE(unset.status.Ok());
  EXPECT_TRUE(unset.info.is_ct_enabled_);
  ASSERT_EQ(unset.info.scts_.size(), 2u);
  EXPECT_EQ(unset.info.scts_[1].validation_status, SCTRecord::kValid);

  // A chain of one: nothing is validated.
  Checked lone = Check(CertificateChain({leaf2}), two, embedded, EnforcementPolicy::Permissive, true);
  ASSERT_TRUE(lone.status.Ok());
  ASSERT_EQ(lone.info.scts_.size(), 2u);
  EXPECT_EQ(lone.info.scts_[0].validation_status, SCTRecord::kNotValidated);
  EXPECT_FALSE(lone.info.is_ct_enabled_);
}

TEST_F(CT, EntryTypesFollowTheSource) {
  // An SCT over the ordinary certificate, as a log answers for the TLS extension or OCSP.
  const Bytes cert_entry = WithLength24(leaf_.DER());
  const Bytes for_cert = MakeSCT(Logs()[0], 0, cert_entry, now_ms_);
  struct Case {
    const char* name;
    int32_t source;
    int32_t expected;
  };
  const Case cases[] = {
      {"tls extension", SCT_SOURCE_TLS_EXTENSION, SCTRecord::kValid},
      {"ocsp response", SCT_SOURCE_OCSP_STAPLED_RESPONSE, SCTRecord::kValid},
      {"embedded", SCT_SOURCE_X509V3_EXTENSION, SCTRecord::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked checked = Check(CertificateChain({leaf_, issuer_}), {for_cert}, {c.source}, std::nullopt, false);
    ASSERT_TRUE(checked.status.Ok());
    ASSERT_EQ(checked.info.scts_.size(), 1u);
    EXPECT_EQ(checked.info.scts_[0].validation_status, c.expected);
    EXPECT_EQ(checked.log->Contains("validSCTs: sct failed: log: Test Op 'Alpha' log msg: "),
              c.expected == SCTRecord::kInvalid);
  }
}

TEST_F(CT, UnusableSCTsAreLeftOutWithAWarning) {
  const Bytes unknown_log = MakeSCT(Logs()[2], 0, WithLength24(leaf_.DER()), now_ms_);
  struct Case {
    const char* name;
    Bytes raw;
    std::string warning;
  };
  const Case cases[] = {
      {"unknown log", unknown_log, "checkCT: sct unable to create: unable to find log for SCT"},
      {"garbage", std::string("\x00\x01", 2), "checkCT: sct unable to create: unable to parse SCT"},
      {"truncated", unknown_log.substr(0, 40), "checkCT: sct unable to create: unable to parse SCT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked checked = Check(CertificateChain({leaf_, issuer_}), {c.raw}, {SCT_SOURCE_TLS_EXTENSION},
                            EnforcementPolicy::Permissive, false);
    ASSERT_TRUE(checked.status.Ok());
    EXPECT_TRUE(checked.info.scts_.empty());
    EXPECT_TRUE(checked.log->Contains(c.warning)) << c.warning;
  }
}

}  // namespace
}  // namespace wbtls
