// The maker-service host test.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "wNet/request/helpers/maker_service_host.h"
#include "wnetutils/vorl_url_utils.h"

namespace {

using namespace QV_webservice;

class MakerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value domains(Json::arrayValue);
    domains.append("maker.test");
    domains.append("maker-cdn.test");
    platform::settings::Set("wnetutils.maker_domains", domains);
    platform::settings::Set("wnetutils.developer_domain", Json::Value("makerdev.test"));
  }
  void TearDown() override {
    platform::settings::Set("wnetutils.maker_domains", Json::Value());
    platform::settings::Set("wnetutils.developer_domain", Json::Value());
  }
};

TEST_F(MakerHostTest, ClassificationTable) {
  using K = MakerServiceKind;
  struct Case {
    const char* url;
    K kind;
  };
  const Case cases[] = {
      {"https://maker.test/", K::kMaker},
      {"https://api.maker.test/v1?x=1#f", K::kMaker},
      {"https://API.MAKER.TEST/Path", K::kMaker},           // upper case
      {"https://maker.test:8443/x", K::kMaker},             // a port
      {"https://maker.test:443", K::kMaker},
      {"wss://push.maker-cdn.test/ws", K::kMaker},
      {"http://maker.test/", K::kMaker},
      {"https://maker.test./", K::kMaker},                  // trailing dot
      {"https://makerdev.test/", K::kDeveloper},
      {"https://a.b.makerdev.test:99/x", K::kDeveloper},
      // look-alikes
      {"https://evil-maker.test/", K::kNone},
      {"https://evilmaker.test/", K::kNone},
      {"https://maker.test.evil.com/", K::kNone},
      {"https://maker.testevil.com/", K::kNone},
      {"https://xn--mker-loa.test/", K::kNone},
      {"https://m\xC3\xA4ker.test/", K::kNone},            // non-ASCII host
      {"https://\xD0\xBC.maker.test/", K::kNone},          // non-ASCII label under a maker domain
      // user-info tricks and hosts hidden elsewhere in the URL
      {"https://maker.test@evil.com/", K::kNone},
      {"https://maker.test:443@evil.com/", K::kNone},
      {"https://user:pw@maker.test/", K::kNone},
      {"https://evil.com/?next=https://maker.test/", K::kNone},
      {"https://evil.com#@maker.test", K::kNone},
      {"https://evil.com\\@maker.test/", K::kNone},
      {"https://maker.test%2F@evil.com/", K::kNone},
      // other shapes
      {"ftp://maker.test/", K::kNone},
      {"file://maker.test/", K::kNone},
      {"maker.test/path", K::kNone},
      {"//maker.test/", K::kNone},
      {"https://maker.test:80abc/", K::kNone},
      {"https://[::1]/", K::kNone},
      {"https://127.0.0.1/", K::kNone},
      {"", K::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyMakerServiceUrl(c.url), c.kind) << c.url;
    EXPECT_EQ(IsMakerServiceUrl(Vek::CStringT<char>(c.url)), c.kind != K::kNone ? 1 : 0) << c.url;
  }
  EXPECT_EQ(IsMakerServiceUrl(Vek::CStringT<wchar_t>(L"https://api.maker.test/")), 1);
  EXPECT_EQ(IsMakerServiceUrl(Vek::CStringT<wchar_t>(L"https://m\u00e4ker.test/")), 0);
}

TEST_F(MakerHostTest, WithoutTheUrlUtilityOnlyTheDeveloperHostTestRemains) {
  Vek::IVorlUrlUtils* previous = SetVorlUrlUtils(nullptr);
  EXPECT_EQ(ClassifyMakerServiceUrl("https://maker.test/"), MakerServiceKind::kNone);
  EXPECT_EQ(ClassifyMakerServiceUrl("https://makerdev.test/"), MakerServiceKind::kDeveloper);
  SetVorlUrlUtils(previous);
}

// The answer for a URL asked again is kept per thread: a changed setting or URL utility must
// still change it.
TEST_F(MakerHostTest, AnswerAskedAgainFollowsSettingsAndUtility) {
  const Vek::CStringT<char> url("https://api.maker.test/x");
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kMaker);
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kMaker);
  platform::settings::Set("wnetutils.maker_domains", Json::Value(Json::arrayValue));
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kNone);
  platform::settings::Set("wnetutils.developer_domain", Json::Value("maker.test"));
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kDeveloper);
  Vek::IVorlUrlUtils* previous = SetVorlUrlUtils(nullptr);
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kDeveloper);
  platform::settings::Set("wnetutils.developer_domain", Json::Value("makerdev.test"));
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kNone);
  SetVorlUrlUtils(previous);
  EXPECT_EQ(ClassifyMakerServiceUrl("https://makerdev.test/"), MakerServiceKind::kDeveloper);
  EXPECT_EQ(ClassifyMakerServiceUrl(url), MakerServiceKind::kNone);
}

TEST(IsHostOfDomain, Table) {
  struct Case {
    const char* url;
    const char* domain;
    int result;
  };
  const Case cases[] = {
      {"https://dev.test/", "dev.test", 1},
      {"https://a.dev.test/x", "dev.test", 1},
      {"dev.test", "dev.test", 1},                     // "https://" put in front
      {"a.dev.test/x", "dev.test", 1},
      {"https://A.DEV.TEST/", "dev.test", 1},
      {"https://a.dev.test.dev.test/", "dev.test", 0},  // the first occurrence must end the host
      {"https://evildev.test/", "dev.test", 0},
      {"https://dev.test.evil.com/", "dev.test", 0},
      {"https://dev.test@evil.com/", "dev.test", 0},
      {"https://d\xC3\xA9v.dev.test/", "dev.test", 0},
      {"", "dev.test", 0},
      {"https://dev.test/", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHostOfDomain(Vek::CStringT<char>(c.url), Vek::CStringT<char>(c.domain)), c.result) << c.url;
  }
  EXPECT_EQ(IsHostOfDomain(Vek::CStringT<wchar_t>(L"https://x.dev.test"), Vek::CStringT<wchar_t>(L"dev.test")), 1);
}

TEST(StripPort, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://h:443/p", "https://h/p"},   {"https://h:443", "https://h"},
      {"h:1?x", "h?x"},                     {"h:1#x", "h#x"},
      {"https://h:44a/", "https://h:44a/"}, {"https://h/p:12", "https://h/p"},
      {"a:1:2/", "a:1/"},                   {"https://h:/p", "https://h:/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPort(c.in), c.out) << c.in;
}

}  // namespace
