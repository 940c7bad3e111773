// The system verifier on the certificate-services stand-in: chain flags per OCSP mode and staple,
// the status mapping from real chains (trust location, missing and fetched intermediates, time,
// usage, revocation by staple and by responder), the additional-trusted path, and the stand-in's
// own per-thread last error and platform-clock system time.
#include <gtest/gtest.h>

#include <thread>

#include "recording_logger.h"
#include "settings/settings.h"
#include "trust_fixture.h"
#include "veklib/clock.h"
#include "wbtls/platform_windows.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

using wbtls_test::OcspSpec;
using wbtls_test::TrustFixture;

// Each row compares the whole flag word, so a stray extra bit fails as surely as a missing one.
// Nothing here builds a chain; the mode and the presence of a staple are the only inputs.
TEST(WindowsChainFlags, FollowTheOCSPModeAndStaple) {
  const DWORD acc = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
  const DWORD end = CERT_CHAIN_REVOCATION_CHECK_END_CERT;
  const DWORD exclude_root = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  const DWORD cache = CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
  struct Case {
    OCSPMode mode;
    bool staple;
    DWORD flags;
  };
  // Without a staple, the two rows that stay off the network or use every source cover the chain
  // up to but not including the root. With a staple they narrow to the end certificate and add the
  // cache-only flag. Disabled never sets a revocation check flag, yet a staple still adds
  // cache-only.
  const Case cases[] = {
      {OCSPMode::Disabled, false, acc},
      {OCSPMode::Disabled, true, acc | cache},
      {OCSPMode::OfflineOnly, false, acc | exclude_root | cache},
      {OCSPMode::OfflineOnly, true, acc | end | cache},
      {OCSPMode::AllAvailable, false, acc | exclude_root},
      {OCSPMode::AllAvailable, true, acc | end | cache},
      {OCSPMode::OnlineOnly, false, acc | exclude_root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsChainFlags(c.mode, c.staple), c.flags) << static_cast<int>(c.mode) << " " << c.staple;
  }
  // FILETIME counts 100 ns ticks from 1601-01-01, and the Unix epoch lies 11644473600 s after
  // that. Times 10000000 ticks per second this gives 116444736000000000, split over two 32-bit
  // halves that the next line joins again.
  FILETIME epoch = UnixSecondsToFileTime(0);
  EXPECT_EQ((static_cast<uint64_t>(epoch.dwHighDateTime) << 32) | epoch.dwLowDateTime, 116444736000000000ULL);
}

class WindowsVerifier : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The leaf is issued with paths on the test
  // server, and serving the intermediate at /ca.der is what lets a chain holding only win-leaf be
  // completed by fetching.
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    platform::settings::Set("tls.ca_file", Json::Value(f_.pki().ca_bundle_file()));
    ASSERT_FALSE(f_.IssueLeaf("win-leaf", "/ocsp", "/ca.der").cert_file.empty());
    f_.server().SetResponse("/ca.der", wnet_test::ScriptedResponse::Bytes(200, f_.Cert("intermediate").DER()));
  }
  // The setting outlives the fixture, so it goes back to a null value after each test, including
  // one that pointed it at another bundle.
  void TearDown() override { platform::settings::Set("tls.ca_file", Json::Value()); }

  struct Run {
    // Starts as an error, so a Run whose verification never happened cannot pass for a success.
    ErrorOrResult<IPlatformVerifier::VerifySuccess> result = MakeError("not run");
    // Each Run has its own logger, so log checks see the lines of that one verification only.
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  };
  // Builds a fresh config and verifier per call, so no state carries over between calls except the
  // trust setting and the test server's answers. The optional arguments reach the config only when
  // given; otherwise its defaults stand.
  Run Verify(const CertificateChain& chain, OCSPMode mode, const Bytes& staple = "",
             std::optional<CertPool> additional = std::nullopt, std::optional<int64_t> time = std::nullopt) {
    Run run;
    TLSConfig config;
    config.SetOCSPMode(mode);
    config.SetLogger(run.log);
    if (additional) config.SetAdditionalTrustedCerts(*additional);
    if (time) config.SetVerificationTime(*time);
    WindowsPlatformVerifier verifier(chain, config, nullptr);
    run.result = verifier.VerifyCertChain(staple, {});
    return run;
  }
  CertificateChain WithIntermediate(const std::string& leaf) { return CertificateChain({f_.Cert(leaf), f_.Cert("intermediate")}); }
  // The request is made from leaf and intermediate together, because an OCSP request identifies a
  // certificate by hashes of its issuer's name and key as well as its serial number.
  Bytes Staple(const std::string& leaf, OcspSpec::Status status) {
    OcspSpec spec;
    spec.status = status;
    return f_.Respond(WithIntermediate(leaf).MakeOCSPRequest().Value(), leaf, spec);
  }

  TrustFixture f_;
};

// The last three values have no error type of their own in ExpectOutcome; they share its default
// branch and are told apart by their exact message.
enum class Want { kOk, kUntrusted, kExpired, kPurpose, kRevoked, kGeneric, kOCSPMalformed, kEmptyChain };

// The revocation argument is compared only for kOk, so the 0 passed with failing outcomes has no
// effect. An ASSERT in here returns from this helper, not from the calling test, which goes on to
// its next step.
void ExpectOutcome(const ErrorOrResult<IPlatformVerifier::VerifySuccess>& result, Want want, int32_t revocation,
                   const std::string& text = "") {
  switch (want) {
    case Want::kOk:
      ASSERT_TRUE(result.Ok()) << result.GetError()->Message();
      EXPECT_EQ(result.Value().revocation_status, revocation);
      EXPECT_EQ(result.Value().platform_ct_result, 0);
      // Three are leaf, intermediate and root: the root comes from the trust location or the
      // additional pool, and the intermediate may have been fetched.
      EXPECT_EQ(result.Value().verified_chain.Size(), 3u);
      return;
    case Want::kUntrusted:
      ASSERT_TRUE(result.IsError());
      EXPECT_TRUE(ErrorIs<UntrustedIssuerError>(result.GetError())) << result.GetError()->Message();
      return;
    case Want::kExpired:
      ASSERT_TRUE(result.IsError());
      EXPECT_TRUE(ErrorIs<ExpiredError>(result.GetError())) << result.GetError()->Message();
      return;
    case Want::kPurpose:
      ASSERT_TRUE(result.IsError());
      EXPECT_TRUE(ErrorIs<InvalidPurposeError>(result.GetError())) << result.GetError()->Message();
      return;
    case Want::kRevoked:
      ASSERT_TRUE(result.IsError());
      EXPECT_TRUE(ErrorIs<RevokedError>(result.GetError())) << result.GetError()->Message();
      return;
    default:
      ASSERT_TRUE(result.IsError());
      EXPECT_EQ(result.GetError()->Message(), text);
  }
}

// All runs use OCSPMode::Disabled, so successes report revocation status 2. The last one sets the
// time to 946684800, which is 2000-01-01 UTC, and shows that a certificate not yet valid yields
// the same ExpiredError as one past its end.
TEST_F(WindowsVerifier, StatusesOfRealChains) {
  // Issued with empty addresses, so this leaf offers no place to fetch its issuer from; win-leaf,
  // which names /ca.der, succeeds in the same situation.
  ASSERT_FALSE(f_.IssueLeaf("bare-leaf", "", "").cert_file.empty());
  Certificate client_only = f_.IssueWithTool("client-only", "rsa:2048", "-sha256", "extendedKeyUsage=clientAuth\n");
  ASSERT_FALSE(client_only.DER().empty());
  struct Case {
    const char* name;
    CertificateChain chain;
    Want want;
    std::string text;
  };
  // The partial chain ends in 2148204810, which is CERT_E_CHAINING (0x800B010A) in decimal. It
  // differs from the self-signed case, where the chain is complete but its root is not trusted.
  const std::vector<Case> cases = {
      {"complete", WithIntermediate("win-leaf"), Want::kOk, ""},
      {"intermediate fetched", CertificateChain({f_.Cert("win-leaf")}), Want::kOk, ""},
      {"self-signed", CertificateChain({f_.Cert("self-signed-leaf")}), Want::kUntrusted, ""},
      {"partial", CertificateChain({f_.Cert("bare-leaf")}), Want::kGeneric,
       "certificate verification failed: 2148204810"},
      {"expired", WithIntermediate("expired-leaf"), Want::kExpired, ""},
      {"client usage only", CertificateChain({client_only, f_.Cert("intermediate")}), Want::kPurpose, ""},
      {"empty", CertificateChain(), Want::kEmptyChain, "no leaf certificate available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(Verify(c.chain, OCSPMode::Disabled).result, c.want, 2, c.text);
  }
  // Judged at a time before the chain was valid.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::Disabled, "", std::nullopt, 946684800).result,
                Want::kExpired, 2);
}

// The steps depend on their order, because the responder's state changes along the way: first it
// fails, then it answers good, then revoked. In the expected values 1 means checked and good, 2
// means not checked.
TEST_F(WindowsVerifier, RevocationByStapleAndByResponder) {
  ASSERT_FALSE(f_.IssueLeaf("no-responder", "", "").cert_file.empty());
  const Bytes good = Staple("win-leaf", OcspSpec::Status::kGood);
  const Bytes revoked = Staple("win-leaf", OcspSpec::Status::kRevoked);
  // 2148081683 is 0x80092013, CRYPT_E_REVOCATION_OFFLINE.
  const std::string offline_text = "OCSP failure: malformed (code: 2148081683)";

  // With the responder answering 500, the good and revoked verdicts of the next two checks can
  // only come from the staples.
  f_.server().SetResponse("/ocsp", wnet_test::ScriptedResponse::Text(500, "down"));
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable, good).result, Want::kOk, 1);
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::OfflineOnly, revoked).result, Want::kRevoked, 0);
  // Responder down: unchecked without a staple, an OCSP error when an unusable staple came.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable).result, Want::kOk, 2);
  // The same dead responder gave success with status 2 when no staple was sent; an unreadable
  // staple turns that into a failure.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable, "garbage").result, Want::kOCSPMalformed,
                0, offline_text);
  // Offline only, no staple: nothing is asked.
  size_t before = f_.server().RequestCount();
  // The request count is taken just before, and the chain already carries its intermediate, so
  // even a single revocation request would show in the next check.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::OfflineOnly).result, Want::kOk, 2);
  EXPECT_EQ(f_.server().RequestCount(), before);
  // No responder named: no check, said with its code.
  Run none = Verify(WithIntermediate("no-responder"), OCSPMode::AllAvailable);
  ExpectOutcome(none.result, Want::kOk, 2);
  // 2148081682 is 0x80092012, CRYPT_E_NO_REVOCATION_CHECK. The verification still succeeds, so the
  // log is where this cause can be seen.
  EXPECT_TRUE(none.log->Contains("failed to check revocation status: 2148081682"));

  // From here the responder works, and status 1 is reached without any staple.
  f_.ServeOcsp("win-leaf", OcspSpec());
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable).result, Want::kOk, 1);
  OcspSpec says_revoked;
  says_revoked.status = OcspSpec::Status::kRevoked;
  // This answer must replace the good one before the remaining checks, which all expect the
  // responder to say revoked. The last of them sets the time a year ahead.
  f_.ServeOcsp("win-leaf", says_revoked);
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable).result, Want::kRevoked, 0);
  // Online only ignores the good staple.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::OnlineOnly, good).result, Want::kRevoked, 0);
  // A revoked chain that is also expired reads as revoked.
  ExpectOutcome(Verify(WithIntermediate("win-leaf"), OCSPMode::OnlineOnly, "", std::nullopt,
                       static_cast<int64_t>(std::time(nullptr)) + 365LL * 24 * 3600)
                    .result,
                Want::kRevoked, 0);
}

TEST_F(WindowsVerifier, AdditionalTrustedCertificatesComeFirst) {
  // A trust location without the test root: only the additional certificates can vouch.
  ASSERT_TRUE(f_.folder().WriteFile("empty-bundle.pem", ""));
  // Replaces the bundle chosen in SetUp; TearDown clears it whatever happens below.
  platform::settings::Set("tls.ca_file", Json::Value(f_.folder().File("empty-bundle.pem")));
  Run base_ok = Verify(WithIntermediate("win-leaf"), OCSPMode::Disabled, "", f_.RootPool());
  ExpectOutcome(base_ok.result, Want::kOk, 2);
  // The outcome alone would not tell which path accepted the chain, so the log line is checked
  // too.
  EXPECT_TRUE(base_ok.log->Contains("additional trusted certs, base class verify success"));

  // A revoked staple ends it in the base verification.
  Run revoked = Verify(WithIntermediate("win-leaf"), OCSPMode::AllAvailable,
                       Staple("win-leaf", OcspSpec::Status::kRevoked), f_.RootPool());
  ExpectOutcome(revoked.result, Want::kRevoked, 0);
  EXPECT_TRUE(revoked.log->Contains("additional trusted certs, base class revoke"));
  // A revocation found by the base class is final: the system verification must not run and get a
  // chance to accept the chain.
  EXPECT_FALSE(revoked.log->Contains("running Windows API validation"));

  // A base failure that is no revocation goes on to the system, which trusts the root again.
  platform::settings::Set("tls.ca_file", Json::Value(f_.pki().ca_bundle_file()));
  // The pool holds a certificate that did not issue this chain, so the base verification fails for
  // lack of trust and not for revocation.
  CertPool unrelated;
  unrelated.Add(f_.Cert("self-signed-leaf"));
  Run fallback = Verify(WithIntermediate("win-leaf"), OCSPMode::Disabled, "", unrelated);
  ExpectOutcome(fallback.result, Want::kOk, 2);
  // Both lines are needed: the base error was recorded, and the success came from the system path
  // after it.
  EXPECT_TRUE(fallback.log->Contains("additional trusted certs error: "));
  EXPECT_TRUE(fallback.log->Contains("running Windows API validation"));
}

// Feeds status codes straight into handleVerifyResult, which reaches codes that are hard to
// provoke with real chains. That is why an empty chain is enough for the verifier.
TEST(WindowsStatusMapping, Table) {
  TLSConfig config;
  // The mode matters for the revocation column: status 0 gives 1 here, while successes under
  // Disabled report 2 in the tests above.
  config.SetOCSPMode(OCSPMode::AllAvailable);
  WindowsPlatformVerifier verifier(CertificateChain(), config, nullptr);
  struct Case {
    DWORD status;
    bool staple;
    std::string message;  // empty: success
    int32_t revocation;
  };
  // The revocation column is checked for failing rows as well, since the value is written through
  // the reference. The offline row, for example, ends in an error and still leaves 2.
  const Case cases[] = {
      {0, false, "", 1},
      {CRYPT_E_NO_REVOCATION_CHECK, false, "", 2},
      {CRYPT_E_REVOCATION_OFFLINE, true, "OCSP failure: malformed (code: 2148081683)", 2},
      {CRYPT_E_REVOKED, false, "certificate revoked", 1},
      {0x80090322, false, "hostname mismatch", 1},
      {CERT_E_CN_NO_MATCH, false, "hostname mismatch", 1},
      {0x80090327, false, "certificate invalid", 1},
      {CERT_E_CHAINING, false, "certificate verification failed: 2148204810", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    IPlatformVerifier::VerifySuccess success;
    auto handled = verifier.handleVerifyResult(success, c.status, c.staple ? "staple" : "");
    // Success is turned into an empty string, so one comparison covers both kinds of row.
    EXPECT_EQ(handled.Ok() ? std::string() : handled.GetError()->Message(), c.message);
    EXPECT_EQ(success.revocation_status, c.revocation);
  }
}

TEST(CertServicesStandIn, LastErrorIsPerThreadAndTimeIsThePlatformClock) {
  const BYTE junk[] = {0x30, 0x01, 0x00};
  // The bytes are no certificate, so the call fails and sets the last error of this thread, which
  // is read at once before another call can change it.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof(junk)), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  // Starts at 1 so that reading ERROR_SUCCESS, which is 0, proves the new thread stored its own
  // value. The join makes the read afterwards free of a race.
  DWORD other = 1;
  std::thread([&other] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);

  Vek::clock::UseManualClock(0);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  SYSTEMTIME parts{};
  // The clock advances in microseconds: 86400 + 10800 + 240 + 5 = 97445 s after the epoch, which
  // is 1970-01-02 03:04:05.
  ASSERT_TRUE(Vek::clock::Advance((24LL * 3600 + 3 * 3600 + 4 * 60 + 5) * 1000000));
  GetSystemTime(&parts);
  // The manual clock is not limited to this test, so the real one returns before the captured
  // values are compared.
  Vek::clock::UseRealClock();
  EXPECT_EQ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime, 116444736000000000ULL);
  EXPECT_EQ(parts.wYear, 1970);
  EXPECT_EQ(parts.wMonth, 1);
  EXPECT_EQ(parts.wDay, 2);
  EXPECT_EQ(parts.wHour, 3);
  EXPECT_EQ(parts.wMinute, 4);
  EXPECT_EQ(parts.wSecond, 5);
}

}  // namespace
}  // namespace wbtls
