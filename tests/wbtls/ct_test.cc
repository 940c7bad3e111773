// Certificate transparency: SCTs signed at test time by test logs (P-256 keys made here), embedded
// in a re-signed leaf or delivered beside it, checked against the policy.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "recording_logger.h"
#include "sct_maker.h"
#include "trust_fixture.h"
#include "wbtls/ct.h"
#include "wbtls/trust_data_testing.h"
#include "wbtls/verifier.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

using wbtls_test::MakeLog;
using wbtls_test::MakeSCT;
using wbtls_test::TestLog;
using wbtls_test::TrustFixture;
using wbtls_test::WithLength24;

// The test logs, installed as the built-in list before anything builds the log store.
const std::vector<TestLog>& Logs() {
  // The initializer runs once, on the first call, so all tests in the process share the same keys.
  // Gamma, at index 2, is made but not installed: it can sign a well-formed SCT that the log store
  // cannot attribute to a log.
  static const std::vector<TestLog> logs = [] {
    std::vector<TestLog> made = {MakeLog("Test Op 'Alpha' log"), MakeLog("Test Op 'Beta2026'"),
                                 MakeLog("Unlisted 'Gamma' log")};
    testing::SetBuiltinCTLogsForTesting({{made[0].base64, made[0].description}, {made[1].base64, made[1].description}});
    return made;
  }();
  return logs;
}

// Runs only the verifier's CT step, without a handshake: a test picks SCTs and their sources,
// Check fills a ConnInfo by hand, and the outcome is read back from the status, the recorded SCTs
// and the log lines.
class CT : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    // Called for its side effect: the test logs have to be installed before ctLogStore() is asked
    // for the store on the next line.
    Logs();
    auto store = ctLogStore();
    ASSERT_TRUE(store.Ok()) << store.GetError()->Message();
    // SCT timestamps are milliseconds since the epoch. Going back 60000 ms keeps them one minute
    // in the past, so a small clock difference cannot make an SCT look as if it came from the
    // future.
    now_ms_ = static_cast<uint64_t>(std::time(nullptr)) * 1000 - 60000;
    leaf_ = f_.Cert("leaf");
    issuer_ = f_.Cert("intermediate");
  }

  // The leaf re-issued with SCTs by `logs` embedded; their raw forms in `scts`.
  Certificate EmbeddedLeaf(const std::vector<int>& logs, std::vector<Bytes>* scts) {
    // The pointers refer to elements of the static vector behind Logs(), which does not change
    // after it is built, so they stay valid for the call below.
    std::vector<const TestLog*> by;
    for (int i : logs) by.push_back(&Logs()[static_cast<size_t>(i)]);
    return wbtls_test::EmbedSCTs(leaf_, issuer_, f_.pki().intermediate().key_file, by, now_ms_, scts);
  }

  struct Checked {
    Status status;
    ConnInfo info;
    // Each Checked gets a logger of its own, so a line written by an earlier check in the same
    // test cannot satisfy a later Contains.
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  };

  // `sources` runs parallel to `scts`, one entry for each SCT. An empty `policy` leaves the
  // configuration's CT policy untouched, which is a case of its own and not the same as
  // Permissive.
  Checked Check(const CertificateChain& chain, const std::vector<Bytes>& scts, const std::vector<int32_t>& sources,
                std::optional<EnforcementPolicy> policy, bool webpki_root) {
    Checked c;
    TLSConfig config;
    if (policy) config.SetCTPolicy(*policy);
    config.SetLogger(c.log);
    SSL_CTX_Ptr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    Verifier verifier;
    // Setup is handed the address of c.info, and the chain and the root flag are stored there
    // afterwards. No certificate verification runs here, so these two assignments stand in for its
    // result.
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
};

// Two SCTs from two different logs satisfy the enforced policy; a single one, or the same one
// given twice, does not.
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

  // The SCT is recorded as valid, so the error comes from there being too few SCTs and not from a
  // bad signature. The record is filled in even when the policy fails.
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
  // The repeat is left out of the policy count only: both deliveries still appear in the record.
  EXPECT_EQ(twice.info.scts_.size(), 2u);
}

// All three checks succeed, so the status alone cannot tell them apart. The differences lie in
// is_ct_enabled_ and in the validation status of what was recorded.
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
  // An embedded SCT is signed over an entry that includes the hash of the issuer's key. With the
  // leaf alone there is no issuer to take it from, so the status stays at not validated instead of
  // becoming invalid.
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
  // The same SCT bytes are used in each row and only the source changes. A log signs the
  // certificate itself for the first two, but a precertificate entry for an embedded SCT, so the
  // signature cannot match there.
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
    // Comparing the two booleans tests both directions: the failure line must be present for the
    // embedded row and absent for the other two.
    EXPECT_EQ(checked.log->Contains("validSCTs: sct failed: log: Test Op 'Alpha' log msg: "),
              c.expected == SCTRecord::kInvalid);
  }
}

// Each row supplies one SCT that cannot be turned into a record. The check must still succeed,
// record nothing and log the reason.
TEST_F(CT, UnusableSCTsAreLeftOutWithAWarning) {
  const Bytes unknown_log = MakeSCT(Logs()[2], 0, WithLength24(leaf_.DER()), now_ms_);
  struct Case {
    const char* name;
    Bytes raw;
    std::string warning;
  };
  // The garbage needs its explicit length of 2, since it starts with a zero byte and would
  // otherwise be an empty string. The truncated row keeps 40 bytes, while version, log id and
  // timestamp alone take 1 + 32 + 8 = 41, so the cut falls inside the timestamp.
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
