#include "wnetutils/text_encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct Base64Case {
  const char* bytes;
  const char* text;
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Vectors : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, EncodeAndDecodeRfc4648) {
  const Base64Case& c = GetParam();
  EXPECT_EQ(wnetutils::Base64Encode(c.bytes), c.text);
  std::string decoded;
  ASSERT_TRUE(wnetutils::Base64Decode(c.text, decoded));
  EXPECT_EQ(decoded, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                                           Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64, AcceptsUnpaddedInput) {
  std::string out;
  ASSERT_TRUE(wnetutils::Base64Decode("Zm9vYg", out));
  EXPECT_EQ(out, "foob");
  ASSERT_TRUE(wnetutils::Base64Decode("Zm9vYmE", out));
  EXPECT_EQ(out, "fooba");
}

class Base64Bad : public ::testing::TestWithParam<const char*> {};

TEST_P(Base64Bad, IsRefusedWithEmptyOutput) {
  std::string out = "stale";
  EXPECT_FALSE(wnetutils::Base64Decode(GetParam(), out)) << GetParam();
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Bad,
                         ::testing::Values("Z", "Zm9vY", "=", "==", "Zg=", "Zg===", "Z===", "Zm9v=", "Zg==Zg==",
                                           "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v", "Zm9v!", "Zh==", "Zm9=",
                                           "\xc3\xa9\xc3\xa9"));

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  for (size_t size = 0; size < 300; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string text = wnetutils::Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string back;
    ASSERT_TRUE(wnetutils::Base64Decode(text, back));
    EXPECT_EQ(back, bytes);
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(wnetutils::HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  std::string out;
  ASSERT_TRUE(wnetutils::HexDecode("0001ABff", out));
  EXPECT_EQ(out, std::string("\x00\x01\xab\xff", 4));
  for (const char* bad : {"0", "0g", "zz", " 00"}) {
    EXPECT_FALSE(wnetutils::HexDecode(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(wnetutils::PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(wnetutils::PercentEncode("a b&c=d/e?f+g%h"), "a%20b%26c%3Dd%2Fe%3Ff%2Bg%25h");
  EXPECT_EQ(wnetutils::PercentEncode("\xc3\xa9\r\n"), "%C3%A9%0D%0A");
  EXPECT_EQ(wnetutils::PercentEncode(std::string("\0", 1)), "%00");
}

}  // namespace
