// The OpenSSL verifier's store verification and its AIA passes against a loopback server that
// serves intermediates (DER and PKCS#7) and counts requests; the bundled and always-fails
// verifiers and the built-in root pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "recording_logger.h"
#include "trust_fixture.h"
#include "wbtls/disklru.h"
#include "wbtls/platform_bundled.h"
#include "wbtls/platform_openssl.h"
#include "wbtls/trust_data_testing.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

using wbtls_test::RunShell;
using wbtls_test::ShellOk;
using wbtls_test::TrustFixture;

constexpr int32_t kServerPurpose = 0;

// Pairs the outcome of one verification with the log lines it wrote. The log is shared with the
// config, so it can still be read once the verifier is gone.
struct VerifyRun {
  // Starts as an error, so a run that never reached the verifier cannot pass for a success.
  ErrorOrResult<IPlatformVerifier::VerifySuccess> result = MakeError("not run");
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
};

// Trusts the fixture's root as an additional root and turns OCSP off, so that a status lookup does
// not disturb the tests' request counts.
TLSConfig BaseConfig(TrustFixture& f) {
  TLSConfig config;
  config.SetVerificationMode(VerificationMode::AdditionalTrusted);
  config.SetAdditionalTrustedCerts(f.RootPool());
  config.SetOCSPMode(OCSPMode::Disabled);
  return config;
}

// Takes the config by value: the logger is set on a copy, so a caller can reuse one config and
// still get a separate log for each run. A new verifier is built on each call, so a cache hit in a
// later run must come from state kept outside the verifier.
VerifyRun Verify(TLSConfig config, const CertificateChain& chain) {
  VerifyRun run;
  config.SetLogger(run.log);
  OpenSSLPlatformVerifier verifier(chain, config, nullptr, kServerPurpose, 1);
  run.result = verifier.VerifyCertChain("", {});
  return run;
}

// Counts exact path matches over the server's whole request list. The count is cumulative, so a
// test that verifies twice and still sees 1 has shown that the second run fetched nothing.
size_t RequestsFor(TrustFixture& f, const std::string& path) {
  size_t n = 0;
  for (const auto& request : f.server().Requests()) n += request.path == path ? 1 : 0;
  return n;
}

// gtest builds a new instance for each test, so the server, its request list and the cache folder
// start fresh every time.
class AIA : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use the fixture
    // without checking it again.
    ASSERT_TRUE(f_.ok()) << f_.error();
    der_ = f_.Cert("intermediate").DER();
    f_.server().SetResponse("/ca.der", wnet_test::ScriptedResponse::Bytes(200, der_));
    // The placeholder file puts the cache directory in place before its path is handed to a config
    // or a DiskLRU.
    ASSERT_TRUE(f_.folder().WriteFile("cache/.keep", ""));
    cache_dir_ = f_.folder().File("cache");
  }
  // Sends the leaf without its issuer, so a verifier has to find the missing certificate in a
  // cache or by fetching it.
  CertificateChain Presented(const std::string& leaf) { return CertificateChain({f_.Cert(leaf)}); }

  TrustFixture f_;
  // The intermediate's DER, used as the body the server sends, as planted cache content and as the
  // expected content of the cache file.
  Bytes der_;
  std::string cache_dir_;
};

TEST_F(AIA, CompleteChainsAndNonMissingFailuresFetchNothing) {
  // The leaf does name a working address, so a request count of zero means that the verifier chose
  // not to fetch, not that it had nowhere to go.
  ASSERT_FALSE(f_.IssueLeaf("aia-leaf", "", "/ca.der").cert_file.empty());
  VerifyRun complete = Verify(BaseConfig(f_), CertificateChain({f_.Cert("aia-leaf"), f_.Cert("intermediate")}));
  ASSERT_TRUE(complete.result.Ok()) << complete.result.GetError()->Message();
  // Three certificates although two were presented: the leaf, the intermediate and the root, which
  // comes from the trusted pool.
  EXPECT_EQ(complete.result.Value().verified_chain.Size(), 3u);
  EXPECT_EQ(complete.result.Value().revocation_status, 2);
  EXPECT_TRUE(complete.log->Contains("buildAndVerifyStoreAll: AIAMode: NONE verify success"));

  // Judged at a time before the chain was valid: an expiry error, and no AIA retry.
  TLSConfig past = BaseConfig(f_);
  past.SetVerificationTime(946684800);  // 2000-01-01
  VerifyRun early = Verify(past, CertificateChain({f_.Cert("aia-leaf"), f_.Cert("intermediate")}));
  ASSERT_TRUE(early.result.IsError());
  EXPECT_TRUE(ErrorIs<ExpiredError>(early.result.GetError())) << early.result.GetError()->Message();
  EXPECT_TRUE(early.log->Contains("not a missing cert error, early out"));

  // One self-signed certificate: code 18, no retry.
  VerifyRun self = Verify(BaseConfig(f_), CertificateChain({f_.Cert("self-signed-leaf")}));
  ASSERT_TRUE(self.result.IsError());
  EXPECT_TRUE(ErrorIs<UntrustedIssuerError>(self.result.GetError())) << self.result.GetError()->Message();

  // Fetching off: the missing intermediate stays missing.
  TLSConfig off = BaseConfig(f_);
  off.SetFetchIntermediates(false);
  VerifyRun no_fetch = Verify(off, Presented("aia-leaf"));
  ASSERT_TRUE(no_fetch.result.IsError());
  EXPECT_TRUE(ErrorIs<MissingCertError>(no_fetch.result.GetError()));
  EXPECT_TRUE(no_fetch.log->Contains("not configured for AIA fetch, early out"));
  // Checked after all four runs, so this one count covers each of them.
  EXPECT_EQ(RequestsFor(f_, "/ca.der"), 0u);
}

TEST_F(AIA, AFetchedIntermediateLandsInBothCaches) {
  ASSERT_FALSE(f_.IssueLeaf("aia-leaf", "", "/ca.der").cert_file.empty());
  TLSConfig config = BaseConfig(f_);
  config.SetAIACachePath(cache_dir_);
  VerifyRun first = Verify(config, Presented("aia-leaf"));
  ASSERT_TRUE(first.result.Ok()) << first.result.GetError()->Message();
  EXPECT_EQ(first.result.Value().verified_chain.Size(), 3u);
  EXPECT_EQ(RequestsFor(f_, "/ca.der"), 1u);
  EXPECT_TRUE(first.log->Contains("AIAMode: FULL verify success"));
  // The second pass, which goes online only, is not needed when the first one succeeds.
  EXPECT_FALSE(first.log->Contains("AIAMode: ONLINEONLY"));
  // The key is derived from the URL, not from the certificate, so a cached copy can be looked up
  // before anything is downloaded.
  auto key = aiaCacheKey(f_.server().Url("/ca.der"));
  ASSERT_TRUE(key.Ok());
  EXPECT_EQ(key.Value().size(), 11u);
  // The file name is "aia-" plus the key, here 4 + 11 = 15 characters, and the content is the bare
  // DER with nothing added around it.
  EXPECT_EQ(f_.folder().ReadFile("cache/aia-" + key.Value()), der_);

  // The memory cache answers the next verification.
  VerifyRun second = Verify(config, Presented("aia-leaf"));
  ASSERT_TRUE(second.result.Ok());
  EXPECT_EQ(RequestsFor(f_, "/ca.der"), 1u);
  EXPECT_TRUE(second.log->Contains("tryAIACache: memory cache hit: " + f_.server().Url("/ca.der")));
}

TEST_F(AIA, TheDiskCacheAnswersAndAStaleCopyIsFetchedAfresh) {
  // No response is scripted for /disk.der, so this leaf can only verify through the copy planted
  // on disk.
  ASSERT_FALSE(f_.IssueLeaf("leaf-disk", "", "/disk.der").cert_file.empty());
  ASSERT_FALSE(f_.IssueLeaf("leaf-stale", "", "/stale.der").cert_file.empty());
  f_.server().SetResponse("/stale.der", wnet_test::ScriptedResponse::Bytes(200, der_));
  // The directory and the "aia" prefix must match what the verifier uses, or it would not find the
  // entries planted here.
  DiskLRU cache(cache_dir_, "aia", 100);
  ASSERT_TRUE(cache.Put(aiaCacheKey(f_.server().Url("/disk.der")).Value(), der_).Ok());
  // A cached copy that no longer chains (another CA's certificate).
  ASSERT_TRUE(cache.Put(aiaCacheKey(f_.server().Url("/stale.der")).Value(), f_.Cert("root").DER()).Ok());
  TLSConfig config = BaseConfig(f_);
  config.SetAIACachePath(cache_dir_);

  VerifyRun disk = Verify(config, Presented("leaf-disk"));
  ASSERT_TRUE(disk.result.Ok()) << disk.result.GetError()->Message();
  EXPECT_TRUE(disk.log->Contains("tryAIACache: disk cache hit"));
  EXPECT_EQ(RequestsFor(f_, "/disk.der"), 0u);

  VerifyRun stale = Verify(config, Presented("leaf-stale"));
  ASSERT_TRUE(stale.result.Ok()) << stale.result.GetError()->Message();
  // The FULL pass accepts cached copies and fails on the planted root, which did not issue this
  // leaf. The ONLINEONLY pass then goes past the cache and downloads the real intermediate, which
  // accounts for the single request.
  EXPECT_TRUE(stale.log->Contains("AIAMode: FULL verify failed"));
  EXPECT_TRUE(stale.log->Contains("AIAMode: ONLINEONLY verify success"));
  EXPECT_EQ(RequestsFor(f_, "/stale.der"), 1u);
}

TEST_F(AIA, PKCS7IsReadAndFailedPassesReportTheFirstError) {
  ASSERT_FALSE(f_.IssueLeaf("leaf-p7", "", "/ca.p7c").cert_file.empty());
  ASSERT_FALSE(f_.IssueLeaf("leaf-404", "", "/missing.der").cert_file.empty());
  ASSERT_FALSE(f_.IssueLeaf("leaf-none", "", "").cert_file.empty());
  const std::string p7 = f_.folder().File("ca.p7c");
  // Wraps the intermediate in a DER PKCS#7 container that holds certificates and no CRL. This
  // needs the openssl command line tool on the machine running the test.
  ASSERT_TRUE(ShellOk(RunShell("openssl crl2pkcs7 -nocrl -outform DER -certfile " +
                               f_.pki().intermediate().cert_file + " -out " + p7)));
  f_.server().SetResponse("/ca.p7c", wnet_test::ScriptedResponse::Bytes(200, f_.folder().ReadFile("ca.p7c")));

  VerifyRun pkcs7 = Verify(BaseConfig(f_), Presented("leaf-p7"));
  ASSERT_TRUE(pkcs7.result.Ok()) << pkcs7.result.GetError()->Message();

  // One leaf names an address with no certificate behind it, the other names no address. Both must
  // report the original missing certificate, not the trouble met while fetching.
  for (const char* leaf : {"leaf-404", "leaf-none"}) {
    SCOPED_TRACE(leaf);
    VerifyRun failed = Verify(BaseConfig(f_), Presented(leaf));
    ASSERT_TRUE(failed.result.IsError());
    EXPECT_TRUE(ErrorIs<MissingCertError>(failed.result.GetError())) << failed.result.GetError()->Message();
    // With nothing taken from a cache, an online pass would only repeat the fetches that have just
    // failed, so it is skipped.
    EXPECT_TRUE(failed.log->Contains("no cache hits from FULL pass, early out"));
  }
  EXPECT_EQ(RequestsFor(f_, "/missing.der"), 1u);
}

TEST_F(AIA, TheFetchesOfOnePassShareOneBudget) {
  // Two presented certificates whose issuer ("sub", never sent) is missing, each naming a silent
  // address.
  wnet_test::CertSpec sub;
  sub.common_name = "sub CA";
  sub.is_ca = true;
  ASSERT_FALSE(f_.pki().Issue("sub", sub).cert_file.empty()) << f_.pki().error();
  wnet_test::CertSpec sibling;
  sibling.common_name = "sibling CA";
  sibling.is_ca = true;
  sibling.issuer_name = "sub";
  sibling.extra_extensions = {{"authorityInfoAccess", "caIssuers;URI:" + f_.server().Url("/silent-a")}};
  ASSERT_FALSE(f_.pki().Issue("sibling", sibling).cert_file.empty()) << f_.pki().error();
  wnet_test::CertSpec leaf;
  leaf.common_name = "127.0.0.1";
  leaf.issuer_name = "sub";
  leaf.extra_extensions = {{"authorityInfoAccess", "caIssuers;URI:" + f_.server().Url("/silent-b")}};
  ASSERT_FALSE(f_.pki().Issue("deep-leaf", leaf).cert_file.empty()) << f_.pki().error();
  f_.server().SetResponse("/silent-a", wnet_test::ScriptedResponse::Silence());
  f_.server().SetResponse("/silent-b", wnet_test::ScriptedResponse::Silence());

  auto start = std::chrono::steady_clock::now();
  // Both certificates were issued by "sub", so neither completes the other's chain and each gives
  // the verifier an address to try.
  VerifyRun run = Verify(BaseConfig(f_), CertificateChain({f_.Cert("deep-leaf"), f_.Cert("sibling")}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.result.IsError());
  EXPECT_TRUE(ErrorIs<MissingCertError>(run.result.GetError()));
  // The first fetch spends the budget; the second is not started.
  EXPECT_TRUE(run.log->Contains("AIA time budget spent"));
  // Counts requests on any path, so the test does not depend on which of the two addresses is
  // tried first.
  EXPECT_EQ(f_.server().RequestCount(), 1u);
  // If each silent address were given a full budget of its own, two waits would take at least
  // twice kAIAPassBudgetMs and break this bound.
  EXPECT_LT(took, std::chrono::milliseconds(kAIAPassBudgetMs * 2));
}

// The first row is the control. The other two each change one thing, the key size or the digest,
// so a refusal can be put down to that change.
TEST(StoreVerification, WeakKeysAndSHA1SignaturesAreRefused) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  struct Case {
    const char* name;
    const char* key;
    const char* digest;
    bool accepted;
  };
  const Case cases[] = {
      {"rsa2048-sha256", "rsa:2048", "-sha256", true},
      {"rsa1024-sha256", "rsa:1024", "-sha256", false},
      {"rsa2048-sha1", "rsa:2048", "-sha1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate leaf = f.IssueWithTool(c.name, c.key, c.digest, "extendedKeyUsage=serverAuth\n");
    ASSERT_FALSE(leaf.DER().empty());
    VerifyRun run = Verify(BaseConfig(f), CertificateChain({leaf, f.Cert("intermediate")}));
    EXPECT_EQ(run.result.Ok(), c.accepted) << (run.result.IsError() ? run.result.GetError()->Message() : "");
    // The expectation above does not stop the test, so this guard keeps the error from being read
    // when a weak chain was accepted.
    if (!c.accepted && run.result.IsError()) {
      EXPECT_EQ(CodeOf(run.result.GetError()), VerifierError::kGenericCode) << run.result.GetError()->Message();
    }
  }
}

TEST(BuiltinRoots, ConcurrentFirstUseParsesOnce) {
  // Sized up front so that each thread writes only its own slot. The vector never grows while the
  // threads run, and no lock is needed.
  std::vector<ErrorOrResult<CertPool>> results(8, MakeError("not run"));
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while earlier threads may
  // still be running.
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&results, i] { results[i] = builtinRootPool(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0].Ok()) << results[0].GetError()->Message();
  // The number of roots in the built-in bundle; it has to be updated whenever the bundle gains or
  // loses one.
  EXPECT_EQ(results[0].Value().Size(), 55u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.Ok());
    // One parse: every copy shares the same OpenSSL objects.
    EXPECT_EQ(r.Value().Certificates()[0].X509().get(), results[0].Value().Certificates()[0].X509().get());
  }
}

// The same chain is verified twice, and the added root is the only difference. No verification
// mode is set, so supplying the root is enough for this verifier to use it.
TEST(BundledVerifier, AdditionalTrustedRootsJoinTheBuiltInOnes) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  CertificateChain chain({f.Cert("leaf"), f.Cert("intermediate")});
  TLSConfig config;
  config.SetOCSPMode(OCSPMode::Disabled);
  auto without = BundledPlatformVerifier(chain, config, nullptr).VerifyCertChain("", {});
  ASSERT_TRUE(without.IsError());
  EXPECT_TRUE(ErrorIs<MissingCertError>(without.GetError())) << without.GetError()->Message();
  config.SetAdditionalTrustedCerts(f.RootPool());
  auto with = BundledPlatformVerifier(chain, config, nullptr).VerifyCertChain("", {});
  ASSERT_TRUE(with.Ok()) << with.GetError()->Message();
  EXPECT_EQ(with.Value().verified_chain.Size(), 3u);
}

TEST(AlwaysFailsVerifier, FailsEveryChain) {
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  for (const auto& chain : {CertificateChain(), CertificateChain({f.Cert("leaf"), f.Cert("intermediate")})}) {
    auto result = AlwaysFailsPlatformVerifier().VerifyCertChain("", {});
    (void)chain;
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(result.GetError()->Message(), "AlwaysFailsPlatformVerifier failure");
    // This failure carries a message but no verifier code, so callers of CodeOf must handle an
    // empty result.
    EXPECT_FALSE(CodeOf(result.GetError()).has_value());
  }
}

// The built-in bundle is swapped before first use, so each case runs in a process of its own.
TEST(BundledVerifierDeathTest, ABundleOfTestRootsOrABrokenOne) {
  // In this style gtest starts the test binary again for each death test, and the child runs this
  // test from the top. It therefore has its own fixture and a root pool that has not been loaded
  // yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TrustFixture f;
  ASSERT_TRUE(f.ok()) << f.error();
  CertificateChain chain({f.Cert("leaf"), f.Cert("intermediate")});
  TLSConfig config;
  config.SetOCSPMode(OCSPMode::Disabled);
  const std::string root_pem = f.pki().root().cert_pem;
  // The child reports through its exit status: 0 only if the chain verifies and the pool holds
  // exactly the one root from the swapped bundle.
  EXPECT_EXIT(
      {
        testing::SetBuiltinRootBundleForTesting("Test Root\n=========\n" + root_pem);
        auto result = BundledPlatformVerifier(chain, config, nullptr).VerifyCertChain("", {});
        std::exit(result.Ok() && builtinRootPool().Value().Size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The fixture's root would complete this chain, yet a bundle that cannot be parsed still fails
  // the verification, with the same message that loading the pool gives.
  EXPECT_EXIT(
      {
        testing::SetBuiltinRootBundleForTesting("Broken\n======\nno certificates here\n");
        TLSConfig with_root = config;
        with_root.SetAdditionalTrustedCerts(f.RootPool());
        auto result = BundledPlatformVerifier(chain, with_root, nullptr).VerifyCertChain("", {});
        bool broken = result.IsError() && builtinRootPool().IsError() &&
                      result.GetError()->Message() == builtinRootPool().GetError()->Message();
        std::exit(broken ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wbtls
