/*
 * Runs wnet-get command lines through the option parser and checks what comes out, either filled
 * options or a one-line error. The tests that parse share one helper, which turns a list of
 * strings into the argument array the parser takes. From accepted options they go on to the
 * derived values: the effective method, the method plan and the time limit in whole seconds. The
 * splitter for host and port is tested directly, without a command line.
 */
#include "get_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wnet_get::BaseMethod;

// The strings in args live until this function returns, and the pointers in argv with them, so a
// result read afterwards must own its text. The array has no closing null pointer as main's argv
// has, so the parser must go by the count.
wnet_get::ParseResult Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"wnet-get"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return wnet_get::ParseGetOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(WnetGetOptions, EveryOptionLandsInItsField) {
  const auto result = Parse({"-o", "out.bin", "-X", "PUT", "-d", "a=1", "-d@body.txt", "-H", "Accept: x/y", "-H",
                             "Authorization: Bearer t", "-H", "User-Agent:", "-x", "127.0.0.1:3128", "-vsfk",
                             "--max-time", "2.5", "--cacert=ca.pem", "http://127.0.0.1:8080/a"});
  // The options are dereferenced below, so a failed parse has to end the test here, with the
  // parser's error shown.
  ASSERT_TRUE(result.options) << result.error;
  const auto& o = *result.options;
  EXPECT_EQ(o.url, "http://127.0.0.1:8080/a");
  EXPECT_EQ(o.output, "out.bin");
  EXPECT_FALSE(o.OutputToStdout());
  EXPECT_EQ(o.EffectiveMethod(), "PUT");
  // Repeated -d values are kept apart and in order. The '@' stays in the text, so parsing alone
  // does not replace it with the file's content.
  EXPECT_EQ(o.data, (std::vector<std::string>{"a=1", "@body.txt"}));
  EXPECT_EQ(o.headers, (std::vector<std::string>{"Accept: x/y", "Authorization: Bearer t", "User-Agent:"}));
  EXPECT_EQ(o.proxy, "127.0.0.1:3128");
  EXPECT_EQ(o.ca_file, "ca.pem");
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.silent);
  EXPECT_TRUE(o.fail_on_http_error);
  EXPECT_TRUE(o.insecure);
  EXPECT_DOUBLE_EQ(o.max_time_seconds, 2.5);
  // Fractions round up: 2.5 seconds become 3, so the whole-second limit does not cut the given
  // time short.
  EXPECT_EQ(o.MaxTimeWholeSeconds(), 3u);
  const auto other = Parse({"--insecure", "-I", "-o", "-", "--cacert", "b.pem", "-x", "http://[::1]:8080/", "https://h/"});
  ASSERT_TRUE(other.options) << other.error;
  EXPECT_TRUE(other.options->insecure);
  EXPECT_TRUE(other.options->head);
  EXPECT_TRUE(other.options->OutputToStdout());
  EXPECT_EQ(other.options->ca_file, "b.pem");
  EXPECT_EQ(other.options->proxy, "[::1]:8080");
  // Without --max-time the whole-second value is 0, which therefore means that no limit was given.
  EXPECT_EQ(other.options->MaxTimeWholeSeconds(), 0u);
}

TEST(WnetGetOptions, MethodFollowsTheBodyUnlessGiven) {
  EXPECT_EQ(Parse({"http://h/"}).options->EffectiveMethod(), "GET");
  EXPECT_EQ(Parse({"-d", "x", "http://h/"}).options->EffectiveMethod(), "POST");
  EXPECT_EQ(Parse({"-I", "http://h/"}).options->EffectiveMethod(), "HEAD");
  const auto form = Parse({"-F", "up=@/tmp/f", "-F", "note=hi", "--max-time=3", "http://h/"});
  ASSERT_TRUE(form.options) << form.error;
  EXPECT_EQ(form.options->EffectiveMethod(), "POST");
  ASSERT_EQ(form.options->form.size(), 2u);
  EXPECT_EQ(form.options->form[0].name, "up");
  EXPECT_EQ(form.options->form[0].file, "/tmp/f");
  EXPECT_EQ(form.options->form[1].value, "hi");
  EXPECT_TRUE(form.options->form[1].file.empty());
  EXPECT_DOUBLE_EQ(form.options->max_time_seconds, 3);
  // After "--" the "-o" is taken as the URL, so the error is about its scheme and not about a
  // missing option value.
  EXPECT_EQ(Parse({"--", "-o"}).error, "the URL needs a scheme (http:// or https://): \"-o\"");
}

// How each method goes out: the five the request entity names ride as themselves, HEAD asks for no
// body, any other name (and GET with a body) rides on GET or, with a body, on POST.
TEST(WnetGetOptions, MethodPlansCarryAnyMethodName) {
  // An empty custom means that the name of the base method goes out as it is; otherwise custom is
  // the name to send in its place.
  struct Case {
    std::vector<std::string> args;
    BaseMethod base;
    std::string custom;
    bool no_body;
  };
  const std::vector<Case> cases = {
      {{}, BaseMethod::kGet, "", false},
      {{"-X", "POST"}, BaseMethod::kPost, "", false},
      {{"-d", "x"}, BaseMethod::kPost, "", false},
      {{"-X", "PUT", "-d", "x"}, BaseMethod::kPut, "", false},
      {{"-X", "PUT"}, BaseMethod::kPut, "", false},
      {{"-X", "PATCH", "-d", "x"}, BaseMethod::kPatch, "", false},
      {{"-X", "DELETE"}, BaseMethod::kDelete, "", false},
      {{"-I"}, BaseMethod::kGet, "HEAD", true},
      {{"-X", "HEAD"}, BaseMethod::kGet, "HEAD", true},
      {{"-X", "OPTIONS"}, BaseMethod::kGet, "OPTIONS", false},
      {{"-X", "PROPFIND", "-d", "<x/>"}, BaseMethod::kPost, "PROPFIND", false},
      {{"-X", "GET", "-d", "q=1"}, BaseMethod::kPost, "GET", false},
      {{"-X", "get"}, BaseMethod::kGet, "get", false},  // names are case-sensitive, sent as given
  };
  for (const Case& c : cases) {
    // The row is const, so the URL is added to a copy. It goes last, where it cannot be taken for
    // the value of an option.
    std::vector<std::string> args = c.args;
    args.push_back("http://h/");
    const auto parsed = Parse(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    const wnet_get::MethodPlan plan = parsed.options->Plan();
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(plan.base, c.base) << joined;
    EXPECT_EQ(plan.custom, c.custom) << joined;
    EXPECT_EQ(plan.no_body, c.no_body) << joined;
  }
}

TEST(WnetGetOptions, BadCommandLinesGiveOneLineErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                        // no URL
      {"http://a/", "http://b/"},                // two URLs
      {"-q", "http://a/"},                       // unknown short option
      {"--bogus", "http://a/"},                  // unknown long option
      {"--insecure=1", "http://a/"},             // a flag given a value
      {"http://a/", "-o"},                       // value missing
      {"http://a/", "--cacert"},
      {"--cacert=", "http://a/"},
      {"-d", "x", "-F", "a=@f", "http://a/"},    // body and form together
      {"-I", "-d", "x", "http://a/"},            // HEAD with a body
      {"-F", "nofield", "http://a/"},            // form part without '='
      {"-F", "a=@", "http://a/"},                // form file without a name
      {"-H", "NoColon", "http://a/"},            // header without a colon
      {"-H", "Bad Name: v", "http://a/"},        // space in a header name
      {"-H", ": v", "http://a/"},                // no name
      {"-x", "127.0.0.1", "http://a/"},          // proxy without a port
      {"-x", "127.0.0.1:0", "http://a/"},        // port out of range
      {"-x", "127.0.0.1:70000", "http://a/"},
      {"-x", "[::1]3128", "http://a/"},
      {"-x", "socks5://127.0.0.1:1080", "http://a/"},  // not an HTTP proxy
      {"-x", "http://", "http://a/"},
      {"--max-time", "0", "http://a/"},          // not positive
      {"--max-time", "-1", "http://a/"},
      {"--max-time", "1s", "http://a/"},         // not a number
      {"--max-time", "nan", "http://a/"},
      {"--max-time", "inf", "http://a/"},
      {"--max-time", "1e300", "http://a/"},          // past the 32-bit seconds of the time-out
      {"--max-time", "4294967296.5", "http://a/"},
      {"--max-time", "4294967296", "http://a/"},
      {"ftp://a/"},                              // scheme we do not speak
      {"127.0.0.1/"},                            // no scheme
      {"-X", "", "http://a/"},
      {"-X", "GET /x HTTP/1.0\r\n", "http://a/"},  // not a method token
      {"-X", "G:T", "http://a/"},
  };
  for (const auto& args : bad) {
    const auto result = Parse(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // A refusal has three parts: no options, an error text, and no newline in that text even when
    // the bad argument holds one, as the "\r\n" method does.
    EXPECT_FALSE(result.options) << joined;
    EXPECT_FALSE(result.error.empty()) << joined;
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << joined;
  }
  EXPECT_TRUE(Parse({"-h"}).options->help);  // help needs no URL
  const auto longest = Parse({"--max-time", "4294967295", "http://a/"});  // the largest the time-out holds
  ASSERT_TRUE(longest.options) << longest.error;
  // 4294967295 is 2^32 - 1 and must pass unchanged, while 4294967296 in the table above is already
  // refused.
  EXPECT_EQ(longest.options->MaxTimeWholeSeconds(), 4294967295u);
  ASSERT_TRUE(Parse({"--max-time", "0.001", "http://a/"}).options);
  // 0.001 rounds up to 1. Rounding it to 0 would turn a very short limit into no limit at all.
  EXPECT_EQ(Parse({"--max-time", "0.001", "http://a/"}).options->MaxTimeWholeSeconds(), 1u);
}

TEST(WnetGetOptions, HostPortSplitsPlainAndBracketedHosts) {
  std::string host;
  int port = 0;
  ASSERT_TRUE(wnet_get::SplitHostPort("127.0.0.1:8888", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8888);
  ASSERT_TRUE(wnet_get::SplitHostPort("[::1]:65535", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 65535);
  // A bare IPv6 address leaves open where the host ends, so it needs brackets. An empty host and a
  // user name before '@' are refused too.
  EXPECT_FALSE(wnet_get::SplitHostPort("::1:80", host, port));
  EXPECT_FALSE(wnet_get::SplitHostPort(":80", host, port));
  EXPECT_FALSE(wnet_get::SplitHostPort("user@h:80", host, port));
}

}  // namespace
