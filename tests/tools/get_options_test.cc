#include "get_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

wnet_get::ParseResult Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"wnet-get"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return wnet_get::ParseGetOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(WnetGetOptions, EveryOptionLandsInItsField) {
  const auto result = Parse({"-o", "out.bin", "-X", "PUT", "-d", "a=1", "-d@body.txt", "-H", "Accept: x/y", "-H",
                             "Authorization: Bearer t", "-x", "127.0.0.1:3128", "-vsf", "--max-time", "2.5",
                             "http://127.0.0.1:8080/a"});
  ASSERT_TRUE(result.options) << result.error;
  const auto& o = *result.options;
  EXPECT_EQ(o.url, "http://127.0.0.1:8080/a");
  EXPECT_EQ(o.output, "out.bin");
  EXPECT_EQ(o.EffectiveMethod(), "PUT");
  EXPECT_EQ(o.data, (std::vector<std::string>{"a=1", "@body.txt"}));
  EXPECT_EQ(o.headers, (std::vector<std::string>{"Accept: x/y", "Authorization: Bearer t"}));
  EXPECT_EQ(o.proxy, "127.0.0.1:3128");
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.silent);
  EXPECT_TRUE(o.fail_on_http_error);
  EXPECT_DOUBLE_EQ(o.max_time_seconds, 2.5);
}

TEST(WnetGetOptions, MethodFollowsTheBodyUnlessGiven) {
  EXPECT_EQ(Parse({"http://h/"}).options->EffectiveMethod(), "GET");
  EXPECT_EQ(Parse({"-d", "x", "http://h/"}).options->EffectiveMethod(), "POST");
  const auto form = Parse({"-F", "up=@/tmp/f", "-F", "note=hi", "--max-time=3", "http://h/"});
  ASSERT_TRUE(form.options) << form.error;
  EXPECT_EQ(form.options->EffectiveMethod(), "POST");
  ASSERT_EQ(form.options->form.size(), 2u);
  EXPECT_EQ(form.options->form[0].name, "up");
  EXPECT_EQ(form.options->form[0].file, "/tmp/f");
  EXPECT_EQ(form.options->form[1].value, "hi");
  EXPECT_TRUE(form.options->form[1].file.empty());
  EXPECT_DOUBLE_EQ(form.options->max_time_seconds, 3);
  EXPECT_EQ(Parse({"--", "-o"}).error, "the URL needs a scheme (http:// or https://): \"-o\"");
}

TEST(WnetGetOptions, BadCommandLinesGiveOneLineErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                        // no URL
      {"http://a/", "http://b/"},                // two URLs
      {"-q", "http://a/"},                       // unknown short option
      {"--bogus", "http://a/"},                  // unknown long option
      {"http://a/", "-o"},                       // value missing
      {"-d", "x", "-F", "a=@f", "http://a/"},    // body and form together
      {"-F", "nofield", "http://a/"},            // form part without '='
      {"-F", "a=@", "http://a/"},                // form file without a name
      {"-H", "NoColon", "http://a/"},            // header without a colon
      {"-H", "Bad Name: v", "http://a/"},        // space in a header name
      {"-x", "127.0.0.1", "http://a/"},          // proxy without a port
      {"-x", "127.0.0.1:0", "http://a/"},        // port out of range
      {"-x", "127.0.0.1:70000", "http://a/"},
      {"-x", "[::1]3128", "http://a/"},
      {"--max-time", "0", "http://a/"},          // not positive
      {"--max-time", "1s", "http://a/"},         // not a number
      {"--max-time", "nan", "http://a/"},
      {"ftp://a/"},                              // scheme we do not speak
      {"127.0.0.1/"},                            // no scheme
      {"-X", "", "http://a/"},
  };
  for (const auto& args : bad) {
    const auto result = Parse(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(result.options) << joined;
    EXPECT_FALSE(result.error.empty()) << joined;
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << joined;
  }
  EXPECT_TRUE(Parse({"-h"}).options->help);  // help needs no URL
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
  EXPECT_FALSE(wnet_get::SplitHostPort("::1:80", host, port));
  EXPECT_FALSE(wnet_get::SplitHostPort(":80", host, port));
  EXPECT_FALSE(wnet_get::SplitHostPort("user@h:80", host, port));
}

}  // namespace
