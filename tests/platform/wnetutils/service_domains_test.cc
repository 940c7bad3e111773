#include "wnetutils/service_domains.h"
#include "wnetutils/vorl_url_utils.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class ServiceDomains : public ::testing::Test {
 protected:
  void SetUp() override { platform::settings::ClearOverrides(); }
  void TearDown() override { platform::settings::ClearOverrides(); }

  static void Configure(std::initializer_list<const char*> maker, const char* developer) {
    Json::Value list(Json::arrayValue);
    for (const char* d : maker) list.append(d);
    platform::settings::Set("wnetutils.maker_domains", list);
    platform::settings::Set("wnetutils.developer_domain", Json::Value(developer));
  }

  static bool FullMatch(const std::string& pattern, const std::string& text) {
    return !pattern.empty() && std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
  }
};

TEST_F(ServiceDomains, DefaultsLieUnderTheReservedTestDomain) {
  std::vector<std::string> domains = wnetutils::MakerDomains();
  ASSERT_EQ(domains.size(), 5u);
  for (const std::string& d : domains) EXPECT_TRUE(wnetutils::HostIsInDomain(d, "test")) << d;
  EXPECT_TRUE(wnetutils::HostIsInDomain(wnetutils::DeveloperDomain(), "test"));
}

struct DomainCase {
  const char* url;
  bool maker;
  bool with_developer;
};

void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.url; }

class MakerDomainTable : public ServiceDomains, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(MakerDomainTable, TestAndPatternsAgree) {
  Configure({"corp.test", "Cdn.Corp2.test"}, "dev.test");
  const DomainCase& c = GetParam();
  EXPECT_EQ(wnetutils::IsMakerDomainUrl(c.url, wnetutils::kMakerDomainsOnly), c.maker) << c.url;
  EXPECT_EQ(wnetutils::IsMakerDomainUrl(c.url, wnetutils::kIncludeDeveloperDomain), c.with_developer) << c.url;

  // The patterns give the same answer for URLs without a port (callers strip ports first).
  std::string url = c.url;
  if (url.find(":443") == std::string::npos) {
    bool pattern_match = false;
    for (int i = 0; i < wnetutils::kMakerDomainPatternCount; ++i) {
      pattern_match = pattern_match || FullMatch(wnetutils::MakerDomainPattern(i), url);
    }
    EXPECT_EQ(pattern_match, c.maker) << url;
    EXPECT_EQ(pattern_match || FullMatch(wnetutils::DeveloperDomainPattern(), url), c.with_developer) << url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakerDomainTable,
    ::testing::Values(DomainCase{"https://corp.test/", true, true},
                      DomainCase{"https://api.corp.test/x?y=1", true, true},
                      DomainCase{"HTTPS://API.CORP.TEST", true, true},
                      DomainCase{"wss://a.b.cdn.corp2.test/ws", true, true},
                      DomainCase{"https://corp.test./", true, true},
                      DomainCase{"https://corp.test:443/", true, true},
                      DomainCase{"https://evilcorp.test/", false, false},
                      DomainCase{"https://corp.test.evil.test/", false, false},
                      DomainCase{"https://corp.test@evil.test/", false, false},
                      DomainCase{"https://evil.test/?u=corp.test", false, false},
                      DomainCase{"https://evil.test/corp.test", false, false},
                      DomainCase{"https://dev.test/", false, true},
                      DomainCase{"https://x.dev.test/", false, true},
                      DomainCase{"https://cdn.corp2.test.dev.test/", false, true},
                      DomainCase{"not a url", false, false}));

TEST_F(ServiceDomains, PatternsOutOfRangeOrUnconfiguredAreEmpty) {
  Configure({"one.test"}, "");
  EXPECT_FALSE(wnetutils::MakerDomainPattern(0).empty());
  EXPECT_TRUE(wnetutils::MakerDomainPattern(1).empty());
  EXPECT_TRUE(wnetutils::MakerDomainPattern(-1).empty());
  EXPECT_TRUE(wnetutils::MakerDomainPattern(5).empty());
  EXPECT_TRUE(wnetutils::DeveloperDomainPattern().empty());
  EXPECT_FALSE(wnetutils::IsMakerDomainUrl("https://anything.test/", wnetutils::kIncludeDeveloperDomain));
}

// The domains are kept between asks: a changed developer or maker domain counts from the next ask.
TEST_F(ServiceDomains, ChangedDomainsCountFromTheNextAsk) {
  const char* url = "https://api.dev.test/";
  Configure({"one.test"}, "dev.test");
  EXPECT_TRUE(wnetutils::IsMakerDomainUrl(url, wnetutils::kIncludeDeveloperDomain));
  EXPECT_FALSE(wnetutils::IsMakerDomainUrl(url, 0));
  Configure({"one.test"}, "other.test");
  EXPECT_FALSE(wnetutils::IsMakerDomainUrl(url, wnetutils::kIncludeDeveloperDomain));
  Configure({"dev.test"}, "other.test");
  EXPECT_TRUE(wnetutils::IsMakerDomainUrl(url, 0));
  Configure({"one.test"}, "");
  EXPECT_FALSE(wnetutils::IsMakerDomainUrl(url, wnetutils::kIncludeDeveloperDomain));
}

TEST_F(ServiceDomains, UnsafeDomainNamesAreIgnored) {
  Configure({".*", "a.test/x", "ok.test", ""}, "dev.test");
  std::vector<std::string> domains = wnetutils::MakerDomains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0], "ok.test");
  EXPECT_FALSE(wnetutils::IsMakerDomainUrl("https://evil.test/", 0));
}

TEST_F(ServiceDomains, UrlUtilityForwardsToTheSameTables) {
  Configure({"corp.test"}, "dev.test");
  const Vek::IVorlUrlUtils& utils = *DefaultVorlUrlUtils();
  EXPECT_TRUE(utils.IsMakerDomainUrl("https://a.corp.test/", 0));
  EXPECT_FALSE(utils.IsMakerDomainUrl("https://dev.test/", 0));
  EXPECT_TRUE(utils.IsMakerDomainUrl("https://dev.test/", 1));
  EXPECT_EQ(utils.GetMakerDomainPattern(0), wnetutils::PatternForDomain("corp.test"));
  EXPECT_EQ(utils.GetDeveloperDomainPattern(), wnetutils::PatternForDomain("dev.test"));
}

}  // namespace
