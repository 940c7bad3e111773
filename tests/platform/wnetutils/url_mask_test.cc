#include "wnetutils/url_mask.h"
#include "wnetutils/vorl_url_utils.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
  const char* url;
  const char* masked;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.url)); }

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, MasksSecretsAndKeepsShape) {
  EXPECT_EQ(wnetutils::MaskUrlForLog(GetParam().url), GetParam().masked) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskTable,
    ::testing::Values(
        MaskCase{"", ""},
        MaskCase{"https://h.test/a/b", "https://h.test/a/b"},
        MaskCase{"https://h.test:8443/a?access_token=abc&x=1", "https://h.test:8443/a?access_token=*****&x=*****"},
        MaskCase{"https://h.test/a?flag&k=&=v", "https://h.test/a?*****&k=&=*****"},
        MaskCase{"https://h.test/a?a=1&&b=2", "https://h.test/a?a=*****&&b=*****"},
        MaskCase{"https://user:secret@h.test/", "https://*****@h.test/"},
        MaskCase{"https://h.test/users/jo@mail.test/avatar", "https://h.test/users/*****/avatar"},
        MaskCase{"https://h.test/users/jo%40mail.test", "https://h.test/users/*****"},
        MaskCase{"https://h.test/p#token=abc", "https://h.test/p#*****"},
        MaskCase{"https://h.test/p?#", "https://h.test/p?#"},
        MaskCase{"HTTPS://H.TEST/Path", "https://h.test/Path"},
        MaskCase{"http://[::1]:8080/x?y=z", "http://[::1]:8080/x?y=*****"},
        // Texts that do not split as URLs are cut the same way.
        MaskCase{"h.test/a?secret=1", "h.test/a?*****"},
        MaskCase{"user:pw@h.test/a", "*****/a"},
        MaskCase{"not a url #frag", "not a url #*****"},
        MaskCase{"bad\r\nline?x=1", "bad??line?*****"}));

// A thread remembers what it masked last: asking again, in any order and with texts of equal
// length, gives each text its own answer.
TEST(MaskUrlForLog, RepeatedAndAlternatingTextsKeepTheirOwnAnswers) {
  const std::string a = "https://h.test/a?k=1";
  const std::string b = "https://h.test/u/j@m";
  ASSERT_EQ(a.size(), b.size());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(wnetutils::MaskUrlForLog(a), "https://h.test/a?k=*****");
    EXPECT_EQ(wnetutils::MaskUrlForLog(a), "https://h.test/a?k=*****");
    EXPECT_EQ(wnetutils::MaskUrlForLog(b), "https://h.test/u/*****");
  }
  EXPECT_EQ(wnetutils::MaskUrlForLog(""), "");
  EXPECT_EQ(wnetutils::MaskUrlForLog(a), "https://h.test/a?k=*****");
}

TEST(MaskUrlForLog, CutsOverlongUnsplittableText) {
  std::string text(10000, 'a');
  EXPECT_EQ(wnetutils::MaskUrlForLog(text).size(), 2048u);
}

TEST(VorlUrlUtils, DefaultInstanceMasksAndCanBeWithdrawn) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  ASSERT_NE(utils, nullptr);
  EXPECT_EQ(utils, DefaultVorlUrlUtils());
  EXPECT_EQ(utils->MaskUrlForLog("https://h.test/?k=v"), "https://h.test/?k=*****");

  Vek::IVorlUrlUtils* previous = SetVorlUrlUtils(nullptr);
  EXPECT_EQ(GetVorlUrlUtils(), nullptr);
  SetVorlUrlUtils(previous);
  EXPECT_EQ(GetVorlUrlUtils(), DefaultVorlUrlUtils());
}

TEST(VorlUrlUtils, ValidWebUrlNeedsWebSchemeAndNoUserInfo) {
  const Vek::IVorlUrlUtils& utils = *DefaultVorlUrlUtils();
  EXPECT_TRUE(utils.IsValidWebUrl("https://h.test/x"));
  EXPECT_TRUE(utils.IsValidWebUrl("ws://127.0.0.1:9/"));
  EXPECT_FALSE(utils.IsValidWebUrl("ftp://h.test/"));
  EXPECT_FALSE(utils.IsValidWebUrl("https://u:p@h.test/"));
  EXPECT_FALSE(utils.IsValidWebUrl("h.test/x"));
}

}  // namespace
