// OCSP checking of the OpenSSL verifier: stapled responses made by `openssl ocsp`, the modes'
// choice between staple, cache and responder, the cache's freshness on the platform clock, and
// responder failures. Responders answer one request at a time from the loopback server.
#include <gtest/gtest.h>

#include "recording_logger.h"
#include "trust_fixture.h"
#include "veklib/clock.h"
#include "wbtls/platform_openssl.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

using wbtls_test::OcspSpec;
using wbtls_test::TrustFixture;

constexpr int32_t kServerPurpose = 0;

// A failed verification leaves status at -1, so a test that compares it with 1 (checked) or 2 (not
// checked) cannot pass on an error; a success leaves error null.
struct Outcome {
  int32_t status = -1;  // revocation status on success
  ErrorPtr error;
};

// Trusts nothing but the fixture's root and builds the config, chain and verifier anew on each
// call. A verdict that a later call finds in the cache therefore outlives the verifier that stored
// it, which is what the mode tests rely on when they call this several times in a row.
Outcome Verify(TrustFixture& f, const std::string& leaf, OCSPMode mode, const Bytes& staple,
               std::shared_ptr<ILogger> logger = nullptr, int32_t online_allowed = 1, ConnInfo* info = nullptr) {
  TLSConfig config;
  config.SetVerificationMode(VerificationMode::AdditionalTrusted);
  config.SetAdditionalTrustedCerts(f.RootPool());
  config.SetOCSPMode(mode);
  if (logger) config.SetLogger(logger);
  CertificateChain chain({f.Cert(leaf), f.Cert("intermediate")});
  OpenSSLPlatformVerifier verifier(chain, config, info, kServerPurpose, online_allowed);
  auto result = verifier.VerifyCertChain(staple, {});
  Outcome outcome;
  if (result.Ok()) {
    outcome.status = result.Value().revocation_status;
    // Two certificates go in and three come out: the verifier appends the root it found in the
    // pool.
    EXPECT_EQ(result.Value().verified_chain.Size(), 3u);
    EXPECT_EQ(result.Value().platform_ct_result, 0);
  } else {
    outcome.error = result.GetError();
  }
  return outcome;
}

// Builds the request with the library's own MakeOCSPRequest, so its certificate ID is a SHA-1 one.
// The checks here do not stop the caller, which gets empty bytes when the tool made no response.
Bytes StapleFor(TrustFixture& f, const std::string& leaf, const OcspSpec& spec) {
  auto request = CertificateChain({f.Cert(leaf), f.Cert("intermediate")}).MakeOCSPRequest();
  EXPECT_TRUE(request.Ok());
  Bytes response = f.Respond(request.Value(), leaf, spec);
  EXPECT_FALSE(response.empty()) << "openssl ocsp made no response";
  return response;
}

enum class Expect { kChecked, kRevoked, kInvalidSig, kExpired, kMalformed };

struct StapleCase {
  const char* name;
  OcspSpec spec;
  Expect expect;
  // True takes the request from the openssl tool with a SHA-256 certificate ID, because
  // MakeOCSPRequest writes SHA-1 IDs.
  bool sha256_request = false;
};

// A "revoked" or "unknown" answer signed by the wrong key must fail as a bad signature, not as a
// revocation, so a forged answer cannot decide the status. The stale forged row fixes the order
// further: the signature is judged before the time.
TEST(OCSPStaple, ResponsesAreJudgedBySignatureAndTimeBeforeStatus) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty()) << f.pki().error();
  // A certificate of the same root that is no OCSP signer for the intermediate's leaves.
  wnet_test::CertSpec other;
  other.common_name = "not a responder";
  ASSERT_FALSE(f.pki().Issue("rogue", other).cert_file.empty());

  // The faketime offset shifts the clock the response is made on, and next-update counts from that
  // shifted time. With "-350s" and 1 minute, next-update lies 350 - 60 = 290 seconds in the past;
  // with "-2d" and 60 minutes it lies 47 hours back.
  auto spec = [](OcspSpec::Status status, std::string signer = "intermediate", std::string faketime = "",
                 int minutes = 10) {
    OcspSpec s;
    s.status = status;
    s.signer = std::move(signer);
    s.faketime = std::move(faketime);
    s.next_update_minutes = minutes;
    return s;
  };
  using S = OcspSpec::Status;
  const StapleCase cases[] = {
      {"good", spec(S::kGood), Expect::kChecked},
      {"revoked", spec(S::kRevoked), Expect::kRevoked},
      {"unknown", spec(S::kUnknown), Expect::kRevoked},
      {"sha256 cert id", spec(S::kGood), Expect::kChecked, true},
      {"stale", spec(S::kGood, "intermediate", "-2d", 60), Expect::kExpired},
      // next-update 290 s ago is inside the 300 s tolerance; 310 s ago is not.
      {"next update 290 s ago", spec(S::kGood, "intermediate", "-350s", 1), Expect::kChecked},
      {"next update 310 s ago", spec(S::kGood, "intermediate", "-370s", 1), Expect::kExpired},
      {"unauthorised signer", spec(S::kGood, "rogue"), Expect::kInvalidSig},
      {"forged revoked", spec(S::kRevoked, "rogue"), Expect::kInvalidSig},
      {"forged unknown", spec(S::kUnknown, "rogue"), Expect::kInvalidSig},
      {"stale forged revoked", spec(S::kRevoked, "rogue", "-2d", 60), Expect::kInvalidSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes staple = c.sha256_request ? f.Respond(f.ToolRequest("leaf1", "intermediate", true), "leaf1", c.spec)
                                    : StapleFor(f, "leaf1", c.spec);
    ASSERT_FALSE(staple.empty());
    // All rows use leaf1 in one process, and the first row ends well. The "revoked" row that
    // follows must still fail, so in this mode a staple is judged even when an earlier good
    // verdict for the same leaf exists.
    Outcome outcome = Verify(f, "leaf1", OCSPMode::AllAvailable, staple);
    switch (c.expect) {
      case Expect::kChecked:
        ASSERT_FALSE(outcome.error) << outcome.error->Message();
        EXPECT_EQ(outcome.status, 1);
        break;
      case Expect::kRevoked:
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(ErrorIs<RevokedError>(outcome.error)) << outcome.error->Message();
        break;
      // The three remaining expectations share the OCSPError type and differ in its reason, so the
      // type is checked first and the reason after it.
      default: {
        ASSERT_TRUE(outcome.error);
        auto ocsp = ErrorAs<OCSPError>(outcome.error);
        ASSERT_TRUE(ocsp) << outcome.error->Message();
        int32_t reason = c.expect == Expect::kInvalidSig ? OCSPError::kInvalidSig
                         : c.expect == Expect::kExpired  ? OCSPError::kExpired
                                                         : OCSPError::kMalformed;
        EXPECT_EQ(ocsp->GetReason(), reason) << outcome.error->Message();
      }
    }
  }
}

// The messages are compared whole, so a change of wording in the verifier must be made here too.
// OfflineOnly keeps a responder from being asked, which leaves the staple as the sole source of
// the verdict.
TEST(OCSPStaple, MalformedResponsesAreNamed) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty());
  ASSERT_FALSE(f.IssueLeaf("leaf2").cert_file.empty());
  struct Case {
    const char* name;
    Bytes staple;
    std::string message;
  };
  const Case cases[] = {
      {"garbage", "not der at all", "OCSP failure: malformed (failed to parse OCSP response)"},
      // "tryLater" (3), no basic response.
      {"try later", std::string("\x30\x03\x0a\x01\x03", 5), "OCSP failure: malformed (OCSP response not successful: 3)"},
      {"about another leaf", StapleFor(f, "leaf2", OcspSpec()),
       "OCSP failure: malformed (unable to find OCSP status for cert)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Verify(f, "leaf1", OCSPMode::OfflineOnly, c.staple);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->Message(), c.message);
  }
}

// The steps build on each other: each inherits the cache and the request count left by those
// before it, so they cannot be reordered. leaf2 serves the revoked case because leaf1 has a cached
// good result by then, which would answer first.
TEST(OCSPModes, ChooseBetweenStapleCacheAndResponder) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty());
  ASSERT_FALSE(f.IssueLeaf("leaf2").cert_file.empty());
  OcspSpec revoked;
  revoked.status = OcspSpec::Status::kRevoked;
  // The responder is in place before the first step, so a count of zero below means that the
  // verifier did not ask, not that there was nobody to answer.
  f.ServeOcsp("leaf1", OcspSpec());
  auto requests = [&] { return f.server().RequestCount(); };

  // OfflineOnly, no staple, empty cache: not checked, no network.
  auto logger = std::make_shared<testing::RecordingLogger>();
  Outcome offline = Verify(f, "leaf1", OCSPMode::OfflineOnly, "", logger);
  EXPECT_EQ(offline.status, 2);
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(logger->Contains("verifyOCSP: no staple and not performing online OCSP check"));

  // AllAvailable without permission for online queries: not checked, no network.
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::AllAvailable, "", nullptr, 0).status, 2);
  EXPECT_EQ(requests(), 0u);

  // AllAvailable: the responder is asked once; the response lands in the connection record; the
  // good result spares the next check.
  ConnInfo info;
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::AllAvailable, "", nullptr, 1, &info).status, 1);
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(info.GetOCSPStaple().empty());
  EXPECT_NE(info.GetOCSPStapleText().find("Cert Status: good"), std::string::npos) << info.GetOCSPStapleText();
  EXPECT_EQ(f.server().Requests()[0].Header("Content-Type"), "application/ocsp-request");
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OfflineOnly, "").status, 1);
  // The cached good result answers before the responder, and the revoked staple passed here has no
  // effect in OnlineOnly mode; the request count stays at 1.
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OnlineOnly, StapleFor(f, "leaf1", revoked)).status, 1);
  EXPECT_EQ(requests(), 1u);

  // OnlineOnly ignores a staple: a good staple does not hide the responder's "revoked".
  f.ServeOcsp("leaf2", revoked);
  Outcome online = Verify(f, "leaf2", OCSPMode::OnlineOnly, StapleFor(f, "leaf2", OcspSpec()));
  ASSERT_TRUE(online.error);
  EXPECT_TRUE(ErrorIs<RevokedError>(online.error)) << online.error->Message();
  // One request for leaf1 and one for leaf2.
  EXPECT_EQ(requests(), 2u);

  // Disabled: not checked, said so.
  auto disabled_log = std::make_shared<testing::RecordingLogger>();
  // leaf2 was found revoked a moment ago, so a result of 2 without an error shows that no check
  // was made at all.
  EXPECT_EQ(Verify(f, "leaf2", OCSPMode::Disabled, "", disabled_log).status, 2);
  EXPECT_TRUE(disabled_log->Contains("OCSP checking disabled, skipping verify call"));
  EXPECT_EQ(requests(), 2u);
}

TEST(OCSPModes, CachedGoodResultsAgeOnThePlatformClock) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty());
  f.ServeOcsp("leaf1", OcspSpec());
  // Starting from the current wall time, the clock now moves by Advance alone, which counts in
  // microseconds: 600000 * 1000 is 600,000 ms, and the later 1000 is one millisecond more.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // The destructor puts the real clock back even when an ASSERT leaves the test early; without it,
  // later tests of this process would run on a stopped clock.
  struct RealClockAgain {
    ~RealClockAgain() { Vek::clock::UseRealClock(); }
  } restore;

  // Fills the cache; the age of the entry counts from here.
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OnlineOnly, "").status, 1);
  EXPECT_EQ(f.server().RequestCount(), 1u);
  // Exactly 600,000 ms old: fresh.
  ASSERT_TRUE(Vek::clock::Advance(600000LL * 1000));
  auto logger = std::make_shared<testing::RecordingLogger>();
  // OnlineOnly would ask the responder on a miss, so the unchanged request count confirms the hit.
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OnlineOnly, "", logger).status, 1);
  EXPECT_TRUE(logger->Contains("verifyOCSP: cache hit, early out"));
  EXPECT_EQ(f.server().RequestCount(), 1u);
  // 600,001 ms: removed, then the mode decides (offline: not checked).
  ASSERT_TRUE(Vek::clock::Advance(1000));
  auto expired_log = std::make_shared<testing::RecordingLogger>();
  // This hit fails one millisecond after a successful one, so a hit does not renew the entry's
  // age. OfflineOnly keeps the removed entry from being filled again, which lets the next check
  // report a miss.
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OfflineOnly, "", expired_log).status, 2);
  EXPECT_TRUE(expired_log->Contains("verifyOCSP: cache hit, but expired"));
  // And gone: the next check misses.
  auto miss_log = std::make_shared<testing::RecordingLogger>();
  EXPECT_EQ(Verify(f, "leaf1", OCSPMode::OfflineOnly, "", miss_log).status, 2);
  EXPECT_TRUE(miss_log->Contains("verifyOCSP: cache miss"));
  EXPECT_EQ(f.server().RequestCount(), 1u);
}

// A responder that fails does not fail the verification: the chain is accepted with status 2, and
// the reason goes to the log alone.
TEST(OCSPModes, ResponderFailuresLeaveTheChainUnchecked) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty());
  ASSERT_FALSE(f.IssueLeaf("no-responder", "", "").cert_file.empty());
  f.server().SetResponse("/ocsp", wnet_test::ScriptedResponse::Text(500, "oops"));
  struct Case {
    const char* leaf;
    std::string line;
  };
  const Case cases[] = {
      {"leaf1", "verifyOCSP: failed to perform online OCSP check: responder returned HTTP error: 500"},
      {"no-responder", "verifyOCSP: failed to perform online OCSP check: no responder for chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    auto logger = std::make_shared<testing::RecordingLogger>();
    Outcome outcome = Verify(f, c.leaf, OCSPMode::OnlineOnly, "", logger);
    ASSERT_FALSE(outcome.error) << outcome.error->Message();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(logger->Contains(c.line));
  }

  // A chain of one certificate has no issuer to ask about.
  TLSConfig config;
  config.SetVerificationMode(VerificationMode::AdditionalTrusted);
  config.SetAdditionalTrustedCerts(f.RootPool());
  config.SetOCSPMode(OCSPMode::OnlineOnly);
  auto logger = std::make_shared<testing::RecordingLogger>();
  config.SetLogger(logger);
  // The root is its own trust anchor, so the chain verifies and the OCSP step is the part that
  // cannot proceed. Verify is no use here, since it adds the intermediate and expects three
  // certificates.
  OpenSSLPlatformVerifier verifier(CertificateChain({f.Cert("root")}), config, nullptr, kServerPurpose, 1);
  auto result = verifier.VerifyCertChain("", {});
  ASSERT_TRUE(result.Ok()) << result.GetError()->Message();
  EXPECT_EQ(result.Value().revocation_status, 2);
  EXPECT_TRUE(logger->Contains("unable to make OCSP request for chain with no issuer"));
}

// Responders and their caches work from these bytes, so the request is compared in full with the
// one the openssl tool makes for the same pair of certificates.
TEST(OCSPRequest, IsOneSha1CertIdWithoutNonce) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_FALSE(f.IssueLeaf("leaf1").cert_file.empty());
  auto request = CertificateChain({f.Cert("leaf1"), f.Cert("intermediate")}).MakeOCSPRequest();
  ASSERT_TRUE(request.Ok());
  // Byte equality is possible because there is no nonce: a random one would make two requests
  // differ.
  EXPECT_EQ(request.Value(), f.ToolRequest("leaf1", "intermediate", false));
  auto lone = CertificateChain({f.Cert("leaf1")}).MakeOCSPRequest();
  ASSERT_TRUE(lone.IsError());
  EXPECT_EQ(lone.GetError()->Message(), "unable to make OCSP request for chain with no issuer");
}

}  // namespace
}  // namespace wbtls
