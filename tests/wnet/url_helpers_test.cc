// URL splitting on libcurl's URL interface.
#include "wNet/request/url_helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace QV_webservice::httprequest {
namespace {

TEST(UrlHelpers, SplitsSchemeHostPathAndQuery) {
  Vek::CStringT<char> scheme, host, path, query, port;
  ASSERT_TRUE(ParseUrlComponents("https://example.test/a/b?x=1&y=2", scheme, host, path, query));
  EXPECT_EQ(scheme, "https");
  EXPECT_EQ(host, "example.test");
  // The path comes back without its leading slash.
  EXPECT_EQ(path, "a/b");
  EXPECT_EQ(query, "x=1&y=2");
  // The same strings are passed again, so this call overwrites what the first one left in them.
  ASSERT_TRUE(ParseUrlComponentsWithPort("http://127.0.0.1:8080/p", scheme, host, path, query, port));
  EXPECT_EQ(port, "8080");
}

TEST(UrlHelpers, RefusesTextsThatAreNotUrls) {
  // The preset value shows that a refused text leaves the scheme output untouched.
  Vek::CStringT<char> scheme = "keep", host, path, query;
  EXPECT_FALSE(ParseUrlComponents("", scheme, host, path, query));
  EXPECT_FALSE(ParseUrlComponents("example.test/a", scheme, host, path, query));
  // The "://" here comes after the question mark, so it does not make the text before it a scheme.
  EXPECT_FALSE(ParseUrlComponents("a?b=https://example.test/", scheme, host, path, query));
  EXPECT_FALSE(ParseUrlComponents("https://exa mple/", scheme, host, path, query));
  EXPECT_EQ(scheme, "keep");
}

// The URL has no query, so "old" survives a successful call. A caller reusing its strings must
// clear them first, or it may take an earlier URL's part for this one's.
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
  // Plain forms (sliced) and the others (libcurl's parser) name scheme and host alike.
  EXPECT_EQ(MakeSchemeHostUrl("http://Example.TEST:8080/a?b=c#d"), "http://Example.TEST");
  EXPECT_EQ(MakeSchemeHostUrl("HTTP://Example.TEST:8080/a"), "http://Example.TEST");
  EXPECT_EQ(MakeSchemeHostUrl("https://127.0.0.1"), "https://127.0.0.1");
  EXPECT_EQ(MakeSchemeHostUrl("https://user:pw@example.test/"), "https://example.test");
  // The brackets belong to the host and stay, while the port is dropped.
  EXPECT_EQ(MakeSchemeHostUrl("http://[::1]:80/"), "http://[::1]");
}

// What libcurl's URL interface gives for `url` (no flags, as the TLS binding and the regulatory
// check ask it): whether it takes the text, its host and its query.
struct CurlView {
  // Stays false when libcurl refuses the text, and host and query are then empty. An empty query
  // alone can also mean that the URL has none.
  bool parsed = false;
  std::string host;
  std::string query;
};

CurlView AskCurl(const std::string& url) {
  CurlView view;
  CURLU* handle = curl_url();
  // With no flags set libcurl does not guess a missing scheme, so "example.test/a" is refused
  // here.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    view.parsed = true;
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) view.host = part;
    // libcurl allocates each part and the caller must free it; curl_free accepts null, so a failed
    // get needs no branch of its own.
    curl_free(part);
    // Drops the pointer to the host string just freed, so the second curl_free cannot meet it
    // again.
    part = nullptr;
    if (curl_url_get(handle, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part != nullptr) view.query = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return view;
}

// A slice must say exactly what libcurl says; a text it declines is only slower, never wrong.
void ExpectSameAsCurl(const std::string& url) {
  PlainHttpUrl slice;
  // A declined text passes without any check, so this helper cannot notice a slicer that declines
  // too much. The table test covers that through its sliced column.
  if (!SlicePlainHttpUrl(url, slice)) return;
  const CurlView curl = AskCurl(url);
  EXPECT_TRUE(curl.parsed) << url;
  EXPECT_EQ(std::string(slice.host), curl.host) << url;
  EXPECT_EQ(std::string(slice.query), curl.query) << url;
  EXPECT_EQ(slice.secure, url.rfind("https:", 0) == 0) << url;
}

TEST(UrlHelpers, PlainHttpSlicesTakeTheCommonFormsAndDeclineTheRest) {
  struct Row {
    const char* url;
    bool sliced;
    const char* host;
    const char* query;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/file?x=1#top", true, "127.0.0.1", "x=1"},
      {"https://Api.Example.test/a/b?k=v&w=z", true, "Api.Example.test", "k=v&w=z"},
      {"http://h:65535?q#f?g", true, "h", "q"},
      {"http://h#f?x", true, "h", ""},
      {"http://h/x?", true, "h", ""},
      {"https://a-b.c./", true, "a-b.c.", ""},
      {"http://127.1/", false, "", ""},           // libcurl writes it as 127.0.0.1
      {"http://0x7f000001/", false, "", ""},      // and this one too
      {"http://01.2.3.4/", false, "", ""},        // octal part
      {"http://999.1.1.1/", false, "", ""},       // not an address: left to libcurl
      {"http://h:65536/", false, "", ""},         // libcurl refuses the port
      {"http://h:/x", false, "", ""},             // empty port
      {"http://user:pw@h/", false, "", ""},       // user information
      {"http://[::1]:80/", false, "", ""},        // IPv6 literal
      {"http://h/a b", false, "", ""},            // blank
      {"http://h\\x/", false, "", ""},           // backslash
      {"HTTP://h/", false, "", ""},               // upper-case scheme
      {"ftp://h/", false, "", ""},
      {"http:///x", false, "", ""},               // no host
      {"http://h_1/", false, "", ""},             // underscore
      {"http://\xc3\xa9.test/", false, "", ""},   // not ASCII
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    PlainHttpUrl slice;
    // Fails on a wrong answer in either direction and ends the test there, since the slice means
    // nothing once the answer is wrong.
    ASSERT_EQ(SlicePlainHttpUrl(row.url, slice), row.sliced);
    if (row.sliced) {
      EXPECT_EQ(slice.host, row.host);
      EXPECT_EQ(slice.query, row.query);
    }
    ExpectSameAsCurl(row.url);
  }
}

// Damages valid URLs by a few characters, so that many stay close to the border between sliced and
// declined, and compares each accepted one with libcurl.
TEST(UrlHelpers, PlainHttpSlicesAgreeWithLibcurlOnMutatedUrls) {
  const std::vector<std::string> seeds = {"http://127.0.0.1:8080/file?x=1#top", "https://a.example.test/p?q=1",
                                          "http://h:80?a#b", "https://255.255.255.255:443/"};
  // Holds URL delimiters, a blank, a control character and a non-ASCII byte. The final x is not a
  // hex digit, so it ends the escape before it and counts as a character of its own.
  const std::string alphabet = "azAZ09.-_:/?#@[]%\\ \x7f\x80x";
  // The constant seed gives the same URLs on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string url = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % (url.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: url.insert(at, 1, c); break;
        case 1: if (at < url.size()) url.erase(at, 1); break;
        default: if (at < url.size()) url[at] = c; break;
      }
    }
    ExpectSameAsCurl(url);
    // Stops at the first URL that disagrees, so one fault does not repeat over thousands of
    // rounds.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace QV_webservice::httprequest
