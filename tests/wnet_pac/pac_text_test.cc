// PAC answer parsing and merging, bypass lists, .ins files and Firefox preference files.
#include "wNet/proxy/pac/bypass_parser.h"
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "wNet/proxy/pac/ins_parser.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/prejs_parser.h"

#include "settings/settings.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using xqv::proxy_entry_t;

// An item that does not parse is skipped without failing the group: the return code is 0 in all
// cases, even when no entry results.
TEST(PacAnswer, GroupsParseIntoEntries) {
  struct Case {
    std::string answer;
    std::vector<proxy_entry_t> want;
  };
  // The first number is the kind: DIRECT 0, PROXY 2, FTP 4, SOCKS 5, SOCKS5 6. An item without a
  // keyword, such as "h:3128", counts as PROXY. Keywords ignore case, so "proxy a:80" repeats
  // "PROXY a:80" and is dropped. Ports run from 1 to 65535: 65536 and 99999999999 are refused, not
  // wrapped into range.
  const Case cases[] = {
      {"PROXY a:8080; SOCKS b:1080;DIRECT", {{2, "a", 8080}, {5, "b", 1080}, {0, "DIRECT", 0}}},
      {"PROXY a:8080,PROXY b:8080", {{2, "a", 8080}, {2, "b", 8080}}},
      {"PROXY a:80; PROXY a:80; proxy a:80", {{2, "a", 80}}},
      {"HTTPS h:443; PROXY h; PROXY h:0; PROXY :80; PROXY h:", {}},
      {"PROXY h:65536; PROXY h:99999999999; PROXY h:8x; PROXY h:65535", {{2, "h", 65535}}},
      {"SOCKS5 s:1080; FTP f:21; h:3128", {{6, "s", 1080}, {4, "f", 21}, {2, "h", 3128}}},
      {" ; ;", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A copy, because the parser consumes its argument and leaves it empty, as checked below.
    std::string text = c.answer;
    std::vector<proxy_entry_t> entries;
    EXPECT_EQ(xqv::analyze_auto_config_group(text, entries), 0);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(entries, c.want) << c.answer;
  }
}

// An answer of many items is read up to its first kMaxAnswerItems items, repeats included.
TEST(PacAnswer, GroupsAreReadUpToTheItemBound) {
  const size_t bound = xqv::pac_engine::kMaxAnswerItems;
  struct Case {
    std::string item;
    size_t count;
    size_t want;
  };
  // Both texts hold 200000 items. The first has enough distinct ones to fill the bound; the second
  // repeats a single item, which gives one entry however many copies are read.
  const Case cases[] = {{"PROXY 127.0.0.1:", 200000, bound}, {"PROXY 127.0.0.1:1", 200000, 1}};
  for (const auto& c : cases) {
    std::string text;
    // An item that ends in ':' gets a port from 1 to 60000: i = 59999 gives 60000 and i = 60000
    // starts again at 1. All of them are valid, so none is lost for its port.
    for (size_t i = 0; i < c.count; ++i) text += c.item + (c.item.back() == ':' ? std::to_string(i % 60000 + 1) : "") + ";";
    std::vector<proxy_entry_t> entries;
    EXPECT_EQ(xqv::analyze_auto_config_group(text, entries), 0);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(entries.size(), c.want);
  }
  // Item bound + 1 distinct items: the last one is dropped.
  std::string text;
  for (size_t i = 0; i <= bound; ++i) text += "PROXY h:" + std::to_string(i + 1) + ",";
  // Removes the last comma, so the text ends with the surplus item itself and not with a
  // separator.
  text.pop_back();
  std::vector<proxy_entry_t> entries;
  EXPECT_EQ(xqv::analyze_auto_config_group(text, entries), 0);
  ASSERT_EQ(entries.size(), bound);
  // Item number n has port n. A last entry with port `bound` therefore shows that the leading
  // items were kept and the one after them was dropped.
  EXPECT_EQ(entries.back().port, bound);
}

// The codes behind the items that a group skips: 508 for a keyword that is not supported, 2 for a
// port that is missing or outside 1 to 65535.
TEST(PacAnswer, ItemCodes) {
  struct Case {
    const char* item;
    int code;
  };
  const Case cases[] = {{"HTTPS h:443", 508}, {"PROXY h", 2}, {"PROXY h:0", 2}, {"PROXY h:70000", 2},
                        {"DIRECT", 0},        {"PROXY h:1", 0}, {"GOPHER g:70", 508}};
  for (const auto& c : cases) {
    std::string item = c.item;
    int32_t kind = -1;
    uint16_t port = 0;
    EXPECT_EQ(xqv::analyze_auto_config_proxy_item(item, kind, port), c.code) << c.item;
  }
}

TEST(PacAnswer, Merge) {
  struct Case {
    const char* acc;
    const char* incoming;
    bool front;
    const char* want;
  };
  // Items put in front go in one at a time, so their order turns round: x:1 and then z:3 before
  // y:2 gives z:3, x:1, y:2. Appending keeps their order. An item already in the list is not added
  // twice, and whole items are compared: a:80 is not taken for a part of a:8080. The result is
  // joined with ';' and no space, whatever separated the input.
  const Case cases[] = {
      {"PROXY y:2", "PROXY x:1;PROXY y:2", true, "PROXY x:1;PROXY y:2"},
      {"PROXY y:2", "PROXY x:1;PROXY z:3", true, "PROXY z:3;PROXY x:1;PROXY y:2"},
      {"PROXY y:2", "PROXY x:1;PROXY z:3", false, "PROXY y:2;PROXY x:1;PROXY z:3"},
      {"PROXY a:8080", "PROXY a:80", false, "PROXY a:8080;PROXY a:80"},
      {"PROXY a:80", "PROXY a:8080", true, "PROXY a:8080;PROXY a:80"},
      {"", "PROXY a:1, DIRECT", false, "PROXY a:1;DIRECT"},
      {"DIRECT", " ; ", true, "DIRECT"},
  };
  for (const auto& c : cases) EXPECT_EQ(xqv::merge_proxy_list(c.acc, c.incoming, c.front), c.want) << c.incoming;
}

// The part between the keyword and '@' becomes five asterisks whatever its length, with or without
// a password. Separators and the host stay as written.
TEST(PacAnswer, MaskedProxyTexts) {
  EXPECT_EQ(xqv::mask_proxy_text("PROXY u:pw@h:80; DIRECT"), "PROXY *****@h:80; DIRECT");
  EXPECT_EQ(xqv::mask_proxy_text("u@h:80,SOCKS a:b@c:1"), "*****@h:80,SOCKS *****@c:1");
  EXPECT_EQ(xqv::mask_proxy_text("PROXY h:80"), "PROXY h:80");
}

TEST(Bypass, PatternsSplitCommaFirst) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // A comma anywhere makes the comma the only separator, so "a;b,c" keeps "a;b" as one pattern;
  // semicolons split only a list without commas. Pieces are trimmed, and those with nothing but
  // blanks and semicolons are dropped.
  const Case cases[] = {
      {"", {}},
      {" ; , ;", {}},
      {"a;b,c", {"a;b", "c"}},
      {"a; b ;c", {"a", "b", "c"}},
      {"<local>, *.corp.test", {"<local>", "*.corp.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xqv::bypass_parser_t(c.text).patterns(), c.want) << c.text;
}

// The parameter is the build number, so the same table must hold whichever script engine that
// build selects.
class BypassMatch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { platform::settings::Set("os.build_number", GetParam()); }
  void TearDown() override { platform::settings::ClearOverrides(); }
};

TEST_P(BypassMatch, Table) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"", "intranet", false},
      {"<local>", "intranet", true},
      {"<LOCAL>", "intranet", true},
      {"<local>", "a.test", false},
      {"<local>x", "intranet", false},
      {"*.corp.test", "www.corp.test", true},
      {"*.corp.test", "corp.test", false},
      {"a?c.test", "abc.test", true},
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.0.0/255.255.0.0", "10.1.2.3", true},
      {"10.1.0.0/16", "10.2.2.3", false},
      {"10.1.*", "10.1.9.9", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"a\"b", "a\"b", true},
      {"a\\b", "a\\b", true},
      {"x\ny", "x\ny", true},
      {"x\xE2\x80\xA8y", "x\xE2\x80\xA8y", true},
      {"\"); return \"DIRECT\"; (\"", "other.test", false},
      {"foo;*.bar.test", "a.bar.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(xqv::bypass_parser_t(c.list).is_match(c.host), c.match) << c.list;
  // Host and pattern are equal here and still do not match: an input of 8192 characters is
  // answered with "not bypassed".
  std::string huge(8192, 'a');
  EXPECT_FALSE(xqv::bypass_parser_t(huge).is_match(huge));
}

// In the event-log tests 19045 runs the system engine and 22000 the own host; these two values
// take the table through an older and a newer build.
INSTANTIATE_TEST_SUITE_P(Builds, BypassMatch, ::testing::Values(19045, 22621));

TEST(Ins, UrlTest) {
  struct Case {
    const char* url;
    bool ins;
  };
  // The test looks at the end of the trimmed text and is case-sensitive. The query is not cut off,
  // so "x.ins?b.ins" counts through its last four characters, while ".ins" in the middle of a path
  // does not.
  const Case cases[] = {{"http://h/a.ins", true}, {" http://h/a.ins \r\n", true}, {"http://h/a.ins/b.pac", false},
                        {"http://h/x.ins?b.ins", true}, {"http://h/A.INS", false}, {"", false}};
  for (const auto& c : cases) {
    std::string url = c.url;
    EXPECT_EQ(xqv::is_ins_url(url), c.ins) << c.url;
  }
}

TEST(Ins, ProxySection) {
  struct Case {
    std::string text;
    std::string proxys;
    std::string override_list;
  };
  // With ":80" the value is 3003 characters long and must come back whole, not cut to a buffer
  // size.
  const std::string longname(3000, 'p');
  // Nothing is read unless the [Proxy] section enables it, with 1 or true. Use_Same_Proxy gives
  // the bare HTTP server and ignores the SOCKS one; otherwise each server gets its keyword, and
  // the secure one is written as PROXY. The line ends \n, \r\n and a lone \r all work, and blanks
  // around '=' and text from '#' on are dropped.
  const Case cases[] = {
      {"[Proxy]\nProxy_Enable=0\nHTTP_Proxy_Server=p:80\n", "", ""},
      {"[Other]\nProxy_Enable=1\nHTTP_Proxy_Server=p:80\n", "", ""},
      {"[Proxy]\r\nProxy_Enable=1\r\nUse_Same_Proxy=1\r\nHTTP_Proxy_Server=p:80\r\nSocks_Proxy_Server=s:1\r\n", "p:80",
       ""},
      {"[Proxy]\nProxy_Enable=1\nSocks_Proxy_Server=s:1080\n", "SOCKS s:1080", ""},
      {"[Proxy]\rProxy_Enable=1\rHTTP_Proxy_Server=h:80\rFTP_Proxy_Server=f:21\rSocks_Proxy_Server=s:1\r",
       "PROXY h:80; FTP f:21; SOCKS s:1", ""},
      {"[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server  =  p:80   # a comment\nProxy_Override=<local>;*.corp\n",
       "PROXY p:80", "<local>;*.corp"},
      {"# header\n[Proxy]\n# c\nProxy_Enable=true\nSecure_Proxy_Server=s:443\n", "PROXY s:443", ""},
      {"[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server=" + longname + ":80\n", "PROXY " + longname + ":80", ""},
  };
  for (const auto& c : cases) {
    // The constructor does the parsing; the results are read straight from its fields.
    xqv::ins_parser_t parser(c.text);
    EXPECT_EQ(parser._proxys, c.proxys) << c.text;
    EXPECT_EQ(parser._proxy_override, c.override_list) << c.text;
  }
}

TEST(Ins, RunnerAnswersOrBypasses) {
  const std::string text = "[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server=p:80\nProxy_Override=*.corp.test;<local>\n";
  std::string out;
  // Without any text there are no settings to answer from, and run returns 2.
  EXPECT_EQ(xqv::ins_runner_t().run("http://x/", "x", out), 2);
  EXPECT_EQ(xqv::ins_runner_t(text).run("http://a.test/", "a.test", out), 0);
  EXPECT_EQ(out, "PROXY p:80");
  // Emptied by hand, so the next check does not depend on whether run clears an old answer. A
  // bypassed host is a success, code 0, with an empty answer.
  out.clear();
  EXPECT_EQ(xqv::ins_runner_t(text).run("http://w.corp.test/", "w.corp.test", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(xqv::ins_runner_t(text).run("http://intranet/", "intranet", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(xqv::ins_runner_t().run("http://a/", "a", "http://127.0.0.1:1/a.pac", out), 2);
}

TEST(Prejs, ReadsStatementsAroundComments) {
  const std::string text =
      "// Mozilla User Preferences\n"
      "/* a block\n"
      "user_pref(\"network.proxy.http\", \"hidden\");\n"
      "*/ user_pref(\"network.proxy.type\", 1);\n"
      "user_pref(\"network.proxy.autoconfig_url\", \"http://127.0.0.1/p.pac\"); // trailing\n"
      "user_pref(\"network.proxy.http\", \"127.0.0.1\"); /* c1 */ /* c2 */\n"
      "user_pref(\"network.proxy.http_port\", 3128);\r\n"
      "user_pref(\"browser.startup.page\", 3);\n"
      "user_pref(\"network.proxy.socks_port\", abc);\n"
      "user_pref(\"network.proxy.ftp\", \"f(1)\");\n"
      "user_pref(\"network.proxy.ssl\", \"unclosed\"\n";
  // The path is not needed, as load_text gets the text directly.
  xqv::prejs_parser p("unused");
  // The second argument is a name prefix: "browser.startup.page" does not begin with it and later
  // reads as empty.
  p.load_text(text, "network.proxy");
  EXPECT_EQ(p.get_int_value("network.proxy.type", 3), 1);
  EXPECT_EQ(p.get_value("network.proxy.autoconfig_url"), "http://127.0.0.1/p.pac");
  EXPECT_EQ(p.get_value("\"network.proxy.autoconfig_url\""), "http://127.0.0.1/p.pac");
  EXPECT_EQ(p.get_value("network.proxy.http"), "127.0.0.1");
  EXPECT_EQ(p.get_int_value("network.proxy.http_port", 0), 3128);
  // The default stands in for a missing name only. The value abc is present but is no number, so
  // it gives 0 and not 7.
  EXPECT_EQ(p.get_int_value("network.proxy.socks_port", 7), 0);
  EXPECT_EQ(p.get_int_value("network.proxy.missing", 7), 7);
  // A parenthesis inside the quotes does not end the statement, whereas the "ssl" line, which has
  // no closing one, is dropped.
  EXPECT_EQ(p.get_value("network.proxy.ftp"), "f(1)");
  EXPECT_EQ(p.get_value("network.proxy.ssl"), "");
  EXPECT_EQ(p.get_value("browser.startup.page"), "");
  EXPECT_EQ(p.get_value(""), "");
}

TEST(Prejs, LoadFileCodes) {
  wnet_test::TestFolder folder("prejs");
  ASSERT_TRUE(folder.WriteFile("prefs.js", "user_pref(\"network.proxy.type\", 2);\n"));
  xqv::prejs_parser p(folder.File("prefs.js"));
  EXPECT_EQ(p.load_file("network.proxy"), 0);
  // A parser loads its file once. The second call reports that and adds nothing, so there is still
  // one statement.
  EXPECT_EQ(p.load_file("network.proxy"), xqv::prejs_parser::kAlreadyLoaded);
  EXPECT_EQ(p.statements().size(), 1u);
  xqv::prejs_parser missing(folder.File("none.js"));
  EXPECT_EQ(missing.load_file("network.proxy"), 14);
}

}  // namespace
