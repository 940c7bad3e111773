#include "wnetutils/digest.h"

#include <gtest/gtest.h>

namespace {

struct Vector {
  std::string input;
  const char* sha1;
  const char* sha256;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.input.size() << " bytes"; }

class DigestVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(DigestVectors, MatchPublishedValues) {
  const Vector& v = GetParam();
  EXPECT_EQ(wnetutils::Sha1Hex(v.input), v.sha1);
  EXPECT_EQ(wnetutils::Sha256Hex(v.input), v.sha256);
  EXPECT_EQ(wnetutils::Sha1(v.input).size(), 20u);
  EXPECT_EQ(wnetutils::Sha256(v.input).size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, DigestVectors,
    ::testing::Values(
        Vector{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(Digest, PiecesGiveTheOneShotDigestAndObjectRestarts) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  for (wnetutils::DigestKind kind : {wnetutils::DigestKind::kSha1, wnetutils::DigestKind::kSha256}) {
    std::string expected =
        kind == wnetutils::DigestKind::kSha1 ? wnetutils::Sha1(data) : wnetutils::Sha256(data);
    wnetutils::Digest digest(kind);
    for (size_t step : {1u, 7u, 4096u, 5000u}) {
      for (size_t offset = 0; offset < data.size(); offset += step) {
        ASSERT_TRUE(digest.Update(std::string_view(data).substr(offset, step)));
      }
      EXPECT_EQ(digest.Final(), expected) << step;
    }
  }
}

TEST(Digest, NullDataWithLengthFailsUntilFinal) {
  wnetutils::Digest digest(wnetutils::DigestKind::kSha256);
  EXPECT_TRUE(digest.Update(nullptr, 0));
  EXPECT_FALSE(digest.Update(nullptr, 3));
  EXPECT_FALSE(digest.Update("abc", 3));
  EXPECT_EQ(digest.Final(), "");
  EXPECT_TRUE(digest.Update("abc", 3));
  EXPECT_EQ(digest.Final(), wnetutils::Sha256("abc"));
}

}  // namespace
