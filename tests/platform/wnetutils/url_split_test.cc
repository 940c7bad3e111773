#include "wnetutils/url_split.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* url;
  const char* scheme;
  const char* user_info;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* fragment;
  int effective_port;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.url; }

class SplitValid : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitValid, GivesEveryPart) {
  const SplitCase& c = GetParam();
  wnetutils::UrlParts parts;
  ASSERT_TRUE(wnetutils::SplitUrl(c.url, parts)) << c.url;
  EXPECT_EQ(parts.scheme, c.scheme);
  EXPECT_EQ(parts.user_info, c.user_info);
  EXPECT_EQ(parts.host, c.host);
  EXPECT_EQ(parts.port, c.port);
  EXPECT_EQ(parts.path, c.path);
  EXPECT_EQ(parts.query, c.query);
  EXPECT_EQ(parts.fragment, c.fragment);
  EXPECT_EQ(parts.EffectivePort(), c.effective_port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitValid,
    ::testing::Values(
        SplitCase{"https://example.com", "https", "", "example.com", -1, "", "", "", 443},
        SplitCase{"HTTP://Example.COM:8080/A/b?x=1&y=2#Frag", "http", "", "example.com", 8080, "/A/b", "x=1&y=2",
                  "Frag", 8080},
        SplitCase{"https://user:pw@host.test/p", "https", "user:pw", "host.test", -1, "/p", "", "", 443},
        SplitCase{"https://a@b@host.test/", "https", "a@b", "host.test", -1, "/", "", "", 443},
        SplitCase{"http://[::1]:9000/x", "http", "", "::1", 9000, "/x", "", "", 9000},
        SplitCase{"wss://[fe80::1%25eth0]/", "wss", "", "fe80::1%25eth0", -1, "/", "", "", 443},
        SplitCase{"http://127.0.0.1:/", "http", "", "127.0.0.1", -1, "/", "", "", 80},
        SplitCase{"ws://h.test?q", "ws", "", "h.test", -1, "", "q", "", 80},
        SplitCase{"imap://mail.test:0", "imap", "", "mail.test", 0, "", "", "", 0},
        SplitCase{"ftp://h.test/a?b?c#d#e", "ftp", "", "h.test", -1, "/a", "b?c", "d#e", 21},
        SplitCase{"x-custom+v1.0://h.test/", "x-custom+v1.0", "", "h.test", -1, "/", "", "", -1}));

TEST(SplitUrl, MarksEmptyQueryAndFragment) {
  wnetutils::UrlParts parts;
  ASSERT_TRUE(wnetutils::SplitUrl("https://h.test/?#", parts));
  EXPECT_TRUE(parts.has_query);
  EXPECT_TRUE(parts.has_fragment);
  ASSERT_TRUE(wnetutils::SplitUrl("https://h.test/", parts));
  EXPECT_FALSE(parts.has_query);
  EXPECT_FALSE(parts.has_fragment);
}

TEST(SplitUrl, HostForUrlBracketsIpv6) {
  wnetutils::UrlParts parts;
  ASSERT_TRUE(wnetutils::SplitUrl("http://[::1]/", parts));
  EXPECT_TRUE(parts.ipv6_host);
  EXPECT_EQ(parts.HostForUrl(), "[::1]");
}

class SplitInvalid : public ::testing::TestWithParam<const char*> {};

TEST_P(SplitInvalid, IsRefused) {
  wnetutils::UrlParts parts;
  EXPECT_FALSE(wnetutils::SplitUrl(GetParam(), parts)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Table, SplitInvalid,
                         ::testing::Values("", "example.com/path", "://h.test", "1http://h.test", "ht tp://h.test",
                                           "http://", "http:///path", "http://:80/", "http://user@/",
                                           "http://h.test:65536/", "http://h.test:-1/", "http://h.test:80a/",
                                           "http://h.test:123456/", "http://[::1/", "http://[::1]x/",
                                           "http://[zz::1]/", "http://[]/", "http://h .test/",
                                           "http://h.test/a b", "http://h.test/\r\nX: y", "http://h\\x.test/",
                                           "http://h.test/\x7f"));

TEST(SplitUrl, RefusesOverlongUrl) {
  std::string url = "https://h.test/" + std::string(wnetutils::kMaxUrlLength, 'a');
  wnetutils::UrlParts parts;
  EXPECT_FALSE(wnetutils::SplitUrl(url, parts));
}

}  // namespace
