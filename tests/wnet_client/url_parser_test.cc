// The URL parser: parts in wide text, query maps, appended parameters, and its life through the
// reference count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wNet/client/url_parser.h"

namespace {

using QV_webservice::IUrlParser;
using QV_webservice::QueryParamMap;
using QV_webservice::UrlParser;

// A parser released at scope end (one reference, as the client hands them out).
struct Parser {
  Parser() : p(UrlParser::Create()) {}
  ~Parser() {
    if (p != nullptr) p->decrement();
  }
  UrlParser* operator->() const { return p; }
  UrlParser* p;
};

TEST(UrlParser, PartsOfAUrl) {
  Parser parser;
  ASSERT_NE(parser.p, nullptr);
  ASSERT_EQ(parser->SetUrl(L"https://user:pw@example.test:8443/a/b%20c?x=1&y=2#frag"), 0);
  EXPECT_EQ(parser->GetScheme(), L"https");
  EXPECT_EQ(parser->GetUser(), L"user");
  EXPECT_EQ(parser->GetPassword(), L"pw");
  EXPECT_EQ(parser->GetHost(), L"example.test");
  EXPECT_EQ(parser->GetPort(), L"8443");
  EXPECT_EQ(parser->GetPath(), L"/a/b%20c");
  EXPECT_EQ(parser->GetQuery(), L"x=1&y=2");
  EXPECT_EQ(parser->GetFragment(), L"frag");
  EXPECT_EQ(parser->GetZoneId(), L"");
  EXPECT_EQ(parser->GetOptions(), L"");
  // Non-ASCII text travels as UTF-8 to libcurl and back.
  ASSERT_EQ(parser->SetUrl(L"http://127.0.0.1/\u00e9t\u00e9?q=\u4e2d"), 0);
  EXPECT_EQ(parser->GetQuery(), L"q=\u4e2d");
  // libcurl's refusal is answered as its code.
  EXPECT_NE(parser->SetUrl(L"http://exa mple.test/"), 0);
}

TEST(UrlParser, EmptyUrlReleasesTheHandleForGood) {
  Parser parser;
  ASSERT_EQ(parser->SetUrl(L"https://127.0.0.1/"), 0);
  EXPECT_EQ(parser->SetUrl(L""), -1);
  EXPECT_EQ(parser->GetHost(), L"");
  EXPECT_EQ(parser->SetUrl(L"https://127.0.0.1/"), -1);
  EXPECT_EQ(parser->GetHost(), L"");
  EXPECT_EQ(parser->GetUrl(), L"");
  QV_webservice::UrlParts_s parts;
  parts.host = L"127.0.0.1";
  EXPECT_EQ(parser->SetUrlParts(parts), -1);
  parser->AppendQueryParam(L"a", L"b", true);  // nothing, no crash
  parser->Clear();
}

TEST(UrlParser, QueryMaps) {
  Parser parser;
  ASSERT_EQ(parser->SetUrl(L"http://127.0.0.1/p?a=1&novalue&=empty&b=x%20y+z&a=2"), 0);
  struct Case {
    const char* name;
    bool decoded;
    bool plus;
    std::vector<std::pair<std::wstring, std::wstring>> expected;
  };
  const std::vector<Case> cases = {
      {"as written", false, false, {{L"a", L"1"}, {L"a", L"2"}, {L"b", L"x%20y+z"}}},
      {"decoded, plus as space", true, true, {{L"a", L"1"}, {L"a", L"2"}, {L"b", L"x y z"}}},
      {"decoded, plus kept", true, false, {{L"a", L"1"}, {L"a", L"2"}, {L"b", L"x y+z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParamMap map{{L"stale", L"entry"}};
    if (c.decoded) {
      parser->GetQueryParamsDecoded(map, c.plus);
    } else {
      parser->GetQueryParams(map);
    }
    std::vector<std::pair<std::wstring, std::wstring>> got(map.begin(), map.end());
    EXPECT_EQ(got, c.expected);
  }
  // Without a query the map is left as it was.
  ASSERT_EQ(parser->SetUrl(L"http://127.0.0.1/p"), 0);
  QueryParamMap map{{L"kept", L"1"}};
  parser->GetQueryParams(map);
  EXPECT_EQ(map.size(), 1u);
}

TEST(UrlParser, AppendAndBuild) {
  Parser parser;
  ASSERT_EQ(parser->SetUrl(L"http://127.0.0.1/p?a=1"), 0);
  parser->AppendQueryParam(L"name", L"two words", true);
  EXPECT_EQ(parser->GetQuery(), L"a=1&name=two%20words");
  Parser raw;
  ASSERT_EQ(raw->SetUrl(L"http://127.0.0.1/p"), 0);
  raw->AppendQueryParam(L"name", L"two words", false);
  // Unescaped, the blank reaches libcurl as it is (libcurl stores the text it was given).
  const std::wstring before = raw->GetQuery();
  EXPECT_EQ(before.find(L"%20"), std::wstring::npos) << std::string(before.begin(), before.end());
  raw->AppendQueryParam(L"", L"v", true);
  raw->AppendQueryParam(L"n", L"", true);
  EXPECT_EQ(raw->GetQuery(), before);

  Parser built;
  ASSERT_EQ(built->SetUrl(L"http://127.0.0.1/"), 0);
  QV_webservice::UrlParts_s parts;
  parts.scheme = L"https";
  parts.port = L"8443";
  parts.host = L"localhost";
  parts.path = L"/x/y";
  parts.escape = true;
  parts.queryParams = {{L"k", L"a b"}, {L"j", L"1"}};
  EXPECT_EQ(built->SetUrlParts(parts), 0);
  EXPECT_EQ(built->GetUrl(), L"https://localhost:8443/x/y?j=1&k=a%20b");
  parts.port = L"notaport";
  EXPECT_NE(built->SetUrlParts(parts), 0);

  built->Clear();
  EXPECT_EQ(built->GetUrl(), L"");
}

TEST(UrlParser, ReferenceCountAndInterfaces) {
  UrlParser* parser = UrlParser::Create();
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->count(), 1);
  EXPECT_EQ(parser->query_interface(IUrlParser::kParserObjectId), static_cast<void*>(parser));
  EXPECT_EQ(parser->query_interface(IUrlParser::kUrlParserFaceId), static_cast<void*>(static_cast<IUrlParser*>(parser)));
  EXPECT_EQ(parser->query_interface(1882510733ull), nullptr);
  EXPECT_EQ(parser->increment(), 2);
  EXPECT_EQ(parser->decrement(), 1);
  // The one release the creator owes frees it (LeakSanitizer checks that nothing stays).
  EXPECT_EQ(parser->decrement(), 0);
}

}  // namespace
