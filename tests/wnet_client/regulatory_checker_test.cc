// The outgoing-request compliance check on real request objects: foreign and maker hosts, the
// length limit, the scheme flag, and what reaches telemetry.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/regulatory_checker.h"
#include "wNet/request/http_request.h"
#include "wnetutils/vorl_url_utils.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using wNet::WebRequestTelemetryReporter;

class Compliance : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value domains(Json::arrayValue);
    domains.append("localhost");
    platform::settings::Set("wnetutils.maker_domains", domains);
    WebRequestTelemetryReporter::GetInstance().ClearForTesting();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    WebRequestTelemetryReporter::GetInstance().ClearForTesting();
    SetVorlUrlUtils(DefaultVorlUrlUtils());
  }
  // The caller owns the request, while the checker gets a raw pointer, so the request must outlive
  // the call.
  static std::unique_ptr<CHttpRequest> Request(const std::string& url) {
    HttpRequestCreateParam_s param(7, url);
    return std::make_unique<CHttpRequest>(param);
  }
  wRegulatoryChecker checker_;
};

// The same request object is checked twice with only the setting changed in between. The verdict
// turns from 1 to 0, so the domain list in force is the one at the time of the check, not the one
// at the request's creation.
TEST_F(Compliance, MakerDomainsFollowTheSettings) {
  auto request = Request("https://localhost/a");
  ASSERT_EQ(request->AddHeader(L"QX-CID: v", L"QX-CID", L"v"), 1);
  EXPECT_EQ(checker_.CheckRequest(request.get()).passed, 1);  // a maker host may carry it
  Json::Value domains(Json::arrayValue);
  domains.append("maker.test");
  platform::settings::Set("wnetutils.maker_domains", domains);
  EXPECT_EQ(checker_.CheckRequest(request.get()).passed, 0);  // no longer a maker host
}

// An empty expected name means that part must pass. A caught name is expected in its listed
// spelling: the cookie `qx-sess-KEY` comes back as `QX-SESS-KEY`, and the header `X-QX-DID` as
// `QX-DID`.
TEST_F(Compliance, Table) {
  struct Case {
    const char* name;
    std::string url;
    const wchar_t* header;  // name of a header to add, or null
    const wchar_t* cookie;  // name of a cookie to add, or null
    int passed;
    const char* headerName;
    const char* cookieName;
    const char* queryKey;
    int schemeKnown;
  };
  // Query keys are found anywhere in the text when followed by an equals sign: `xwak=1` is caught
  // as `wak`, but a bare `wak&` is not. With `qx_aid=1&wak=2` the answer is `wak`, since list
  // order decides, not position in the URL. An unknown scheme or a URL that can't be split still
  // passes, with `schemeKnown` 0.
  const std::vector<Case> cases = {
      {"clean foreign", "https://127.0.0.1/a?x=1", nullptr, nullptr, 1, "", "", "", 1},
      {"foreign header", "https://127.0.0.1/a", L"QX-CID", nullptr, 0, "QX-CID", "", "", 1},
      {"maker header", "https://localhost/a", L"QX-CID", nullptr, 1, "", "", "", 1},
      {"maker subdomain", "https://api.localhost/a?wak=1", L"QX-SESS-KEY", L"wak", 1, "", "", "", 1},
      {"foreign cookie", "http://127.0.0.1/", nullptr, L"QX-SESS-KEY", 0, "", "QX-SESS-KEY", "", 1},
      {"cookie name in other case", "http://127.0.0.1/", nullptr, L"qx-sess-KEY", 0, "", "QX-SESS-KEY", "", 1},
      {"cookie name outside ASCII", "http://127.0.0.1/", nullptr, L"w\u00e4k", 1, "", "", "", 1},
      {"longer cookie name", "http://127.0.0.1/", nullptr, L"wakx", 1, "", "", "", 1},
      {"header and cookie", "https://127.0.0.1/", L"X-Auth-Wak", L"_QX_MTG_TRACK_ID", 0, "X-Auth-Wak",
       "_QX_MTG_TRACK_ID", "", 1},
      {"unanchored query key", "https://127.0.0.1/p?xwak=1&b=2", nullptr, nullptr, 0, "", "", "wak", 1},
      {"first query key in list order", "https://127.0.0.1/p?qx_aid=1&wak=2", nullptr, nullptr, 0, "", "", "wak",
       1},
      {"key without value sign", "https://127.0.0.1/p?wak&qx-cid", nullptr, nullptr, 1, "", "", "", 1},
      {"imaps", "imaps://127.0.0.1/INBOX", nullptr, nullptr, 1, "", "", "", 1},
      {"upper-case scheme", "HTTPS://127.0.0.1/a?wak=1", nullptr, nullptr, 0, "", "", "wak", 1},
      {"unlisted QX- header", "https://127.0.0.1/a", L"QX-OTHER", nullptr, 1, "", "", "", 1},
      {"listed name inside a longer header", "https://127.0.0.1/a", L"X-QX-DID", nullptr, 0, "QX-DID", "", "", 1},
      {"other scheme", "ftp://127.0.0.1/f", nullptr, nullptr, 1, "", "", "", 0},
      {"unsplittable", "https://exa mple/", nullptr, nullptr, 1, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports pile up in the singleton, so without this a failing row would raise the count seen
    // by the next one.
    WebRequestTelemetryReporter::GetInstance().ClearForTesting();
    auto request = Request(c.url);
    if (c.header != nullptr) {
      ASSERT_EQ(request->AddHeader(std::wstring(c.header) + L": v", c.header, L"v"), 1);
    }
    if (c.cookie != nullptr) {
      ASSERT_EQ(request->AddCookie(c.cookie, Vek::CSensitiveStringT<char>("v")), 1);
    }
    const wRegulatoryCheckResult r = checker_.CheckRequest(request.get());
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.headerName.str(), c.headerName);
    EXPECT_EQ(r.headerPassed, *c.headerName == 0 ? 1 : 0);
    EXPECT_EQ(r.cookieName.str(), c.cookieName);
    EXPECT_EQ(r.cookiePassed, *c.cookieName == 0 ? 1 : 0);
    EXPECT_EQ(r.queryKey.str(), c.queryKey);
    EXPECT_EQ(r.queryPassed, *c.queryKey == 0 ? 1 : 0);
    EXPECT_EQ(r.schemeKnown, c.schemeKnown);
    // The length is that of the URL text as given, so it is filled in even for the row whose URL
    // can't be split.
    EXPECT_EQ(r.urlLength, static_cast<int>(c.url.size()));
    const auto reports = WebRequestTelemetryReporter::GetInstance().RegulatoryViolationReports();
    // One report per failed check, even when header and cookie are both caught. The assertion also
    // guards the `reports[0]` reads below.
    ASSERT_EQ(reports.size(), c.passed != 0 ? 0u : 1u);
    if (!reports.empty()) {
      EXPECT_EQ(reports[0].headerName, c.headerName);
      EXPECT_EQ(reports[0].cookieName, c.cookieName);
      EXPECT_EQ(reports[0].queryKey, c.queryKey);
      // Names only: the value of what was caught never reaches the report.
      EXPECT_EQ(reports[0].url.find("xwak=1"), std::string::npos);
    }
  }
}

// The host is a maker host and nothing else is attached, so only the length can fail; the limit
// holds for maker hosts too. The base has 18 characters, so 4078 letters give exactly 4096, which
// passes, and one more gives 4097, which fails and is reported.
TEST_F(Compliance, UrlLengthLimit) {
  const std::string base = "https://localhost/";
  for (size_t length : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(length);
    WebRequestTelemetryReporter::GetInstance().ClearForTesting();
    auto request = Request(base + std::string(length - base.size(), 'a'));
    const wRegulatoryCheckResult r = checker_.CheckRequest(request.get());
    EXPECT_EQ(r.urlLength, static_cast<int>(length));
    EXPECT_EQ(r.urlLengthPassed, length <= 4096 ? 1 : 0);
    EXPECT_EQ(r.passed, length <= 4096 ? 1 : 0);
    EXPECT_EQ(WebRequestTelemetryReporter::GetInstance().RegulatoryViolationReports().size(),
              length <= 4096 ? 0u : 1u);
  }
}

TEST_F(Compliance, WithoutUrlUtilityOnlyTheLengthCounts) {
  // `SetUp` doesn't install a utility, so `TearDown` has to restore the default or later tests
  // would run without one.
  SetVorlUrlUtils(nullptr);
  auto request = Request("https://127.0.0.1/p?wak=1");
  ASSERT_EQ(request->AddHeader(L"QX-CID: 1", L"QX-CID", L"1"), 1);
  const wRegulatoryCheckResult r = checker_.CheckRequest(request.get());
  // Both the `QX-CID` header and the `wak` key would fail on this foreign host if the URL could be
  // split.
  EXPECT_EQ(r.passed, 1);
  EXPECT_EQ(r.schemeKnown, 0);
  EXPECT_TRUE(WebRequestTelemetryReporter::GetInstance().RegulatoryViolationReports().empty());
  // A null request is answered as passed.
  EXPECT_EQ(checker_.CheckRequest(nullptr).passed, 1);
}

}  // namespace
