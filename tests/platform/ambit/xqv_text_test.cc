/*
 * Checks text trimming and IPv4 matching against tables of cases, then feeds INI text to a parser
 * in memory and reads the values back. The address tables print the failing input, and EXPECT lets
 * the remaining rows run. Each INI case fills a fresh ini_t, so nothing carries over from one to
 * the next.
 */
#include "ambit/xqv_ini.h"
#include "ambit/xqv_text.h"

#include <gtest/gtest.h>

namespace {

TEST(XqvText, Trim) {
  struct Case {
    const char* in;
    const char* both;
    const char* left;
  };
  const Case cases[] = {{"", "", ""}, {" \t\r\n", "", ""}, {" a b \n", "a b", "a b \n"}, {"x", "x", "x"}};
  for (const auto& c : cases) {
    // Each helper gets its own copy, so an edit made in place by trim cannot change what trim_left
    // sees.
    std::string a = c.in, b = c.in;
    EXPECT_EQ(xqv::trim(a), c.both);
    EXPECT_EQ(xqv::trim_left(b), c.left);
  }
}

TEST(XqvText, Ipv4) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An octet is limited in length as well as value: "04" passes with its leading zero, while
  // "0004" is refused although it would also be 4.
  const Case cases[] = {{"10.1.2.3", true},   {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.1.1.1", false},
                        {"1.2.3", false},     {"1.2.3.4.5", false}, {"1.2.3.04", true},        {"1.2.3.0004", false},
                        {"a.b.c.d", false},   {"", false},         {"1..2.3", false},         {" 1.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(ipv4_test(c.text), c.ok) << c.text;
}

TEST(XqvText, Ipv4Mask) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.0.0/16", true},       {"10.2.2.3", "10.1.0.0/16", false},
      {"10.1.2.3", "10.1.0.0/255.255.0.0", true}, {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},         {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.0.0/33", false},      {"10.1.2.3", "10.1.0.0/", false},
      {"host", "10.1.0.0/16", false},          {"10.1.2.3", "x/16", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_match_mask(c.host, c.pattern), c.match) << c.host << " " << c.pattern;
}

TEST(XqvIni, LineEndsAndDecisiveCharacters) {
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    std::string e = eol;
    xqv::ini_t ini;
    // "[broken" has no closing bracket and "noise" has no equals sign; both must be passed over
    // without upsetting the section that follows.
    ini.read_text("# head" + e + "top=1" + e + "[Profile0]" + e + "# note" + e + "Name = a # c" + e +
                  "IsRelative=1" + e + "[broken" + e + "noise" + e + "[Profile1]" + e + "path=/x/y" + e);
    EXPECT_EQ(ini.header_comments(), std::vector<std::string>{" head"});
    EXPECT_EQ(ini.read_string("", "top", ""), "1");
    // Section and key lookups ignore case: "profile0" finds [Profile0], and "name" finds Name. The
    // value stops before " # c", which leaves "a".
    EXPECT_TRUE(ini.find_key("profile0"));
    EXPECT_EQ(ini.read_string("Profile0", "name", "?"), "a");
    EXPECT_EQ(ini.key_comments("Profile0"), std::vector<std::string>{" note"});
    EXPECT_TRUE(ini.read_bool("Profile0", "IsRelative", false));
    EXPECT_FALSE(ini.find_key("broken"));
    EXPECT_EQ(ini.read_string("Profile1", "Path", ""), "/x/y");
    EXPECT_FALSE(ini.find_key("Profile2"));
  }
}

TEST(XqvIni, Bools) {
  xqv::ini_t ini;
  ini.read_text("[s]\na=TRUE\nb=off\nc=maybe\n");
  // The default is the opposite of the expected answer for a and b, so only a parsed value can
  // pass. "maybe" is no known word and falls back to the default, true.
  EXPECT_TRUE(ini.read_bool("s", "a", false));
  EXPECT_FALSE(ini.read_bool("s", "b", true));
  EXPECT_TRUE(ini.read_bool("s", "c", true));
  EXPECT_FALSE(ini.read_bool("s", "missing", false));
  EXPECT_FALSE(ini.set_value("none", "k", "v", false));
  EXPECT_FALSE(ini.read_file("/nonexistent/profiles.ini"));
}

}  // namespace
