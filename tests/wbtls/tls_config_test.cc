/*
 * Pins down what a TLSConfig holds and prints: its defaults, its debug string, host name rules and
 * the names of its enum values. Later tests derive small components from TLSConfigified and log
 * through the WBTLS_ macros, so that a configuration's logger and tag can be followed into the
 * recorded lines. The last test also sets the process-wide default logger and must take it away
 * again.
 */
#include <gtest/gtest.h>

#include "recording_logger.h"
#include "wbtls/tls_config.h"
#include "wbtls/tls_configified.h"

namespace wbtls {
namespace {

TEST(WbtlsTLSConfig, DefaultDebugString) {
  TLSConfig config;
  // Unset texts still print their label, which is why two blanks follow "Server Name:" and "CP:".
  // Optional parts such as the maximum version or the additional certificates are left out until
  // they are set.
  EXPECT_EQ(config.DebugString(),
            "Verification Mode: system Server Name:  OCSP Mode: allavailable Require OCSP Staple: 0"
            " Min TLS Vers: TLSv1.2 CP:  NRH: 0 CT Policy: permissive (default)"
            " Rev check Policy: permissive (default) FetchInter: 1");
}

TEST(WbtlsTLSConfig, InsecureSkipDebugString) {
  TLSConfig config;
  config.SetInsecureSkipVerify(true);
  EXPECT_EQ(config.DebugString(),
            "**** INSECURE SKIP VERIFY SET *** Verification Mode: system Server Name:  OCSP Mode: allavailable"
            " Require OCSP Staple: 0 Min TLS Vers: TLSv1.2 CP:  NRH: 0 CT Policy: permissive (default)"
            " Rev check Policy: permissive (default) FetchInter: 1");
}

TEST(WbtlsTLSConfig, FullDebugStringNeverShowsTheWhitelist) {
  TLSConfig config;
  // The value's length of 59 is what the debug string shows after "*** LFW ***:", so the text
  // itself can be searched for and must be absent.
  std::string whitelist(59, 'A');
  config.SetVerificationMode(VerificationMode::Bundled)
      .SetServerName("api.example.test")
      .SetOCSPMode(OCSPMode::Disabled)
      .SetRequireOCSPStaple(true)
      .SetAdditionalTrustedCerts(CertPool())
      .SetMinTLSVersion(kTLS13Version)
      .SetMaxTLSVersion(kTLS13Version)
      .SetLegacyFingerprintWhitelist(whitelist)
      .SetAIACachePath("/tmp/aia")
      .SetNoRevocationHostnames("a;b")
      .SetCTPolicy(EnforcementPolicy::Enforce)
      .SetRevocationPolicy(EnforcementPolicy::Permissive)
      .SetClientCertificateChain(CertificateChain())
      .SetCAFilePath("/etc/ca.pem")
      .SetFetchIntermediates(false);
  std::string text = config.DebugString();
  // Containers appear as counts: the empty pool gives "ATC: 0" because it was set, and "a;b" gives
  // "NRH: 2".
  EXPECT_EQ(text,
            "Verification Mode: bundled Server Name: api.example.test OCSP Mode: disabled Require OCSP Staple: 1"
            " ATC: 0 Min TLS Vers: TLSv1.3 Max TLS Vers: TLSv1.3 *** LFW ***: 59 CP: /tmp/aia NRH: 2"
            " CT Policy: enforce Rev check Policy: permissive Certificate chain loaded"
            " Unix CA filepath: /etc/ca.pem FetchInter: 0");
  EXPECT_EQ(text.find(whitelist), std::string::npos);
  // A value outside the named modes prints as an empty name, leaving two blanks before "Require".
  config.SetOCSPMode(static_cast<OCSPMode>(9));
  EXPECT_NE(config.DebugString().find(" OCSP Mode:  Require"), std::string::npos);
}

TEST(WbtlsTLSConfig, DefaultsAndCopiesKeepTheTag) {
  TLSConfig a;
  TLSConfig b;
  EXPECT_EQ(a.LogTag().size(), 4u);
  EXPECT_EQ(a.VerificationMode(), VerificationMode::System);
  EXPECT_EQ(a.OCSPMode(), OCSPMode::AllAvailable);
  EXPECT_EQ(a.MinTLSVersion(), 0x0303);
  EXPECT_TRUE(a.FetchIntermediates());
  EXPECT_FALSE(a.MaxTLSVersion().has_value());
  TLSConfig copy = a;
  EXPECT_EQ(copy.LogTag(), a.LogTag());
  // Ten fresh configurations practically never share one tag between all of them.
  bool differs = false;
  // Stops at the first tag that differs from a's. Comparing with a single fresh configuration
  // could fail by chance, since two tags may happen to be equal.
  for (int i = 0; i < 10 && !differs; ++i) differs = TLSConfig().LogTag() != a.LogTag();
  EXPECT_TRUE(differs);
  (void)b;
}

TEST(WbtlsTLSConfig, NoRevocationHostnames) {
  // The names become map keys, so ";" with its two empty fields gives one empty key. An empty text
  // gives an empty map, although Split alone would return one empty field for it. Letter case is
  // kept.
  struct Case {
    const char* text;
    std::map<std::string, bool> expected;
  } cases[] = {
      {"a.test;b.test", {{"a.test", true}, {"b.test", true}}},
      {";", {{"", true}}},
      {"", {}},
      {"A.test", {{"A.test", true}}},
  };
  for (const auto& c : cases) {
    TLSConfig config;
    config.SetNoRevocationHostnames(c.text);
    EXPECT_EQ(config.NoRevocationHostnames(), c.expected) << c.text;
  }
}

TEST(WbtlsTLSConfig, VorlServerTest) {
  // A name matches when it equals one of the two domains or ends in a dot followed by one of them.
  // So "api.vorl.test" passes, while "xvorl.test" has no dot at the boundary and "vorl.test.evil"
  // goes on after it. The comparison is case-sensitive.
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"vorl.test", true},       {"vorlus.test", true},     {"api.vorl.test", true},
      {"a.b.vorlus.test", true}, {"xvorl.test", false},     {"vorl.test.evil", false},
      {"VORL.TEST", false},      {"", false},
  };
  for (const auto& c : cases) {
    TLSConfig config;
    config.SetServerName(c.name);
    EXPECT_EQ(config.IsVorlServer(), c.expected) << c.name;
  }
  TLSConfig overridden;
  // A value set explicitly wins over the one derived from the server name, in both directions.
  overridden.SetServerName("vorl.test").SetVorlServer(false);
  EXPECT_FALSE(overridden.IsVorlServer());
  TLSConfig forced;
  forced.SetServerName("other.test").SetVorlServer(true);
  EXPECT_TRUE(forced.IsVorlServer());
}

TEST(WbtlsTLSConfig, Names) {
  EXPECT_EQ(TLSVersionName(1), "QUICv1");
  EXPECT_EQ(TLSVersionName(0x0304), "TLSv1.3");
  EXPECT_EQ(TLSVersionName(0x0305), "???");
  EXPECT_EQ(TLSVersionName(0x0300), "SSLv3.0");
  EXPECT_EQ(VerificationModeName(VerificationMode::TrustedCertsExclusive), "trustedcertsexclusive");
  EXPECT_EQ(VerificationModeName(static_cast<VerificationMode>(7)), "???");
  EXPECT_EQ(OCSPModeName(OCSPMode::OnlineOnly), "onlineonly");
  EXPECT_STREQ(YesNo(true), "yes");
}

// Minimal component that inherits the constructors, so it can be built straight from a TLSConfig.
// The macros are used inside a member function, as real components use them.
class Configured : public TLSConfigified {
 public:
  using TLSConfigified::TLSConfigified;
  void Emit() const {
    WBTLS_ROUTINE("Emit: routine");
    WBTLS_WARNING("Emit: warning");
    WBTLS_ERROR("Emit: error");
  }
};

TEST(WbtlsTLSConfig, ConfiguredComponentsLogUnderTheirTag) {
  auto logger = std::make_shared<testing::RecordingLogger>("curl");
  TLSConfig config;
  config.SetLogger(logger);
  Configured(config).Emit();
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, kLogRoutine);
  EXPECT_EQ(lines[1].first, kLogWarning);
  EXPECT_EQ(lines[2].first, kLogError);
  // The prefix stops before the position in the source, so edits higher up do not break the test.
  // The search with rfind at position 0 is a "starts with" check.
  std::string prefix = "wbtls(curl," + config.LogTag() + "): tls_config_test.cc:";
  EXPECT_EQ(lines[0].second.rfind(prefix, 0), 0u) << lines[0].second;
  EXPECT_NE(lines[2].second.find(": Emit: error"), std::string::npos);
  // Without a logger nothing is written and nothing fails.
  Configured(TLSConfig()).Emit();
}

// Keeps warnings and errors only, as the request's logger does.
class WarningsOnlyLogger : public testing::RecordingLogger {
 public:
  bool Accepts(int32_t level) const override { return level >= kLogWarning; }
};

// Counts how often a message text is really built. Built has a side effect, so the count shows
// whether a macro evaluated its argument.
class Counting : public TLSConfigified {
 public:
  using TLSConfigified::TLSConfigified;
  int built = 0;
  std::string Built(const char* text) {
    ++built;
    return text;
  }
  void Emit() {
    WBTLS_ROUTINE(Built("routine"));
    WBTLS_WARNING(Built("warning"));
    WBTLS_ERROR(Built("error"));
    // Starts at -1 because 0 ms is a valid duration for an empty scope; any value from 0 up proves
    // that the callback ran.
    int64_t reported = -1;
    { ScopedTrace trace(&config_, "step", "x.cc", 1, [&](int64_t ms) { reported = ms; }); }
    traced = reported >= 0;
  }
  bool traced = false;
};

TEST(WbtlsTLSConfig, LevelsALoggerDropsAreNeitherBuiltNorHandedOver) {
  auto logger = std::make_shared<WarningsOnlyLogger>();
  TLSConfig config;
  config.SetLogger(logger);
  Counting component(config);
  component.Emit();
  // Emit passes three messages through Built, and the logger accepts two of those levels, warning
  // and error.
  EXPECT_EQ(component.built, 2);  // the routine message was never built
  ASSERT_EQ(logger->Lines().size(), 2u);
  EXPECT_EQ(logger->Lines()[0].first, kLogWarning);
  EXPECT_EQ(logger->Lines()[1].first, kLogError);
  // A trace nobody keeps still measures: the duration reaches its callback.
  EXPECT_TRUE(component.traced);
  EXPECT_FALSE(component.LogsAt(kLogRoutine));
  EXPECT_TRUE(component.LogsAt(kLogError));
  // The default logger is asked the same way for lines without a logger.
  SetDefaultLogger(logger);
  EXPECT_FALSE(Counting(TLSConfig()).LogsAt(kLogTrace));
  EXPECT_TRUE(Counting(TLSConfig()).LogsAt(kLogWarning));
  // The default logger is shared by the whole process. Left in place, it would receive lines from
  // other tests that expect messages without a logger to be dropped.
  SetDefaultLogger(nullptr);
  EXPECT_FALSE(Counting(TLSConfig()).LogsAt(kLogError));
}

}  // namespace
}  // namespace wbtls
