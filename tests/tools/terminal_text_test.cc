#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WnetGetTerminalText, ControlBytesAndInvalidUtf8AreWrittenOut) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text: 1/2 ~", "plain text: 1/2 ~"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid UTF-8 stays
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},                                               // OSC
      {"\x1b[2J\r\n\t", "\\x1B[2J\\x0D\\x0A\\x09"},                                             // CSI, line ends
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7F"},
      {"\xc2\x9b" "31m", "\\u009B31m"},  // the 8-bit CSI as a UTF-8 C1 control
      {"\xc2\x85", "\\u0085"},
      {"\x9b" "31m", "\\x9B31m"},        // a lone 8-bit CSI byte
      {"\xc3", "\\xC3"},                 // a cut sequence
      {"\xc0\xaf", "\\xC0\\xAF"},        // an overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(wnet_get::TerminalSafe(c.in), c.out) << c.out;
}

TEST(WnetGetTerminalText, UrlCredentialsAreMasked) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"http://ann:s3cret@127.0.0.1:8080/a?b=c", "http://ann:*****@127.0.0.1:8080/a?b=c"},
      {"https://tok3n@host/path", "https://*****@host/path"},
      {"http://ann:p@ss@host/", "http://ann:*****@host/"},     // the last '@' ends the user information
      {"http://ann:@host", "http://ann:*****@host"},
      {"http://host/a@b?c=d@e#f@g", "http://host/a@b?c=d@e#f@g"},  // an '@' after the host is not credentials
      {"http://host:80", "http://host:80"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(wnet_get::MaskUrlCredentials(c.in), c.out) << c.in;
}

}  // namespace
