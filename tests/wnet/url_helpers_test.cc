// URL splitting on libcurl's URL interface.
#include "wNet/request/url_helpers.h"

#include <gtest/gtest.h>

namespace QV_webservice::httprequest {
namespace {

TEST(UrlHelpers, SplitsSchemeHostPathAndQuery) {
  Vek::CStringT<char> scheme, host, path, query, port;
  ASSERT_TRUE(ParseUrlComponents("https://example.test/a/b?x=1&y=2", scheme, host, path, query));
  EXPECT_EQ(scheme, "https");
  EXPECT_EQ(host, "example.test");
  EXPECT_EQ(path, "a/b");
  EXPECT_EQ(query, "x=1&y=2");
  ASSERT_TRUE(ParseUrlComponentsWithPort("http://127.0.0.1:8080/p", scheme, host, path, query, port));
  EXPECT_EQ(port, "8080");
}

TEST(UrlHelpers, RefusesTextsThatAreNotUrls) {
  Vek::CStringT<char> scheme = "keep", host, path, query;
  EXPECT_FALSE(ParseUrlComponents("", scheme, host, path, query));
  EXPECT_FALSE(ParseUrlComponents("example.test/a", scheme, host, path, query));
  EXPECT_FALSE(ParseUrlComponents("a?b=https://example.test/", scheme, host, path, query));
  EXPECT_FALSE(ParseUrlComponents("https://exa mple/", scheme, host, path, query));
  EXPECT_EQ(scheme, "keep");
}

TEST(UrlHelpers, PartsLibcurlCannotGiveStayUnchanged) {
  Vek::CStringT<char> scheme, host, path, query = "old";
  ASSERT_TRUE(ParseUrlComponents("pac+foo://host.test/x", scheme, host, path, query));
  EXPECT_EQ(scheme, "pac+foo");
  EXPECT_EQ(query, "old");
}

TEST(UrlHelpers, SchemeHostForm) {
  EXPECT_EQ(MakeSchemeHostUrl("example.test/a/b"), "example.test");
  EXPECT_EQ(MakeSchemeHostUrl("http://example.test:8080/a"), "http://example.test");
  EXPECT_EQ(MakeSchemeHostUrl("https://example.test"), "https://example.test");
  EXPECT_EQ(MakeSchemeHostUrl("bad host"), "https://bad host");
}

}  // namespace
}  // namespace QV_webservice::httprequest
