#include "wnetutils/gzip.h"
#include "wnetutils/text_encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using wnetutils::GzipStatus;

// "hello, gzip\n" as gzip(1) writes it.
std::string GzipToolBytes() {
  std::string bytes;
  EXPECT_TRUE(wnetutils::HexDecode("1f8b0800000000000203cb48cdc9c9d75148afca2ce00200861f82a40c000000", bytes));
  return bytes;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(Gzip, DecompressesWhatGzipToolWrites) {
  std::string out;
  ASSERT_EQ(wnetutils::GzipDecompress(GzipToolBytes(), 100, out), GzipStatus::kOk);
  EXPECT_EQ(out, "hello, gzip\n");
}

struct RoundTripCase {
  std::string input;
  int level;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.input.size() << " bytes, level " << c.level; }

class GzipRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GzipRoundTrip, GivesBackTheInput) {
  const RoundTripCase& c = GetParam();
  std::string compressed;
  ASSERT_EQ(wnetutils::GzipCompress(c.input, compressed, c.level), GzipStatus::kOk);
  ASSERT_GE(compressed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
  std::string back;
  ASSERT_EQ(wnetutils::GzipDecompress(compressed, c.input.size(), back), GzipStatus::kOk);
  EXPECT_EQ(back, c.input);
}

INSTANTIATE_TEST_SUITE_P(Table, GzipRoundTrip,
                         ::testing::Values(RoundTripCase{"", -1}, RoundTripCase{"x", 9},
                                           RoundTripCase{std::string(300000, 'z'), -1},
                                           RoundTripCase{RandomBytes(200000, 1), 0},
                                           RoundTripCase{RandomBytes(70000, 2), 6},
                                           RoundTripCase{"abc", 42 /* out of range: default */}));

TEST(Gzip, ConcatenatedMembersDecompressInOrder) {
  std::string a, b;
  ASSERT_EQ(wnetutils::GzipCompress("first;", a), GzipStatus::kOk);
  ASSERT_EQ(wnetutils::GzipCompress("second", b), GzipStatus::kOk);
  std::string out;
  ASSERT_EQ(wnetutils::GzipDecompress(a + b, 100, out), GzipStatus::kOk);
  EXPECT_EQ(out, "first;second");
}

TEST(Gzip, OutputLimitIsExactAndRefusedBeyond) {
  std::string input(100000, 'q');
  std::string compressed;
  ASSERT_EQ(wnetutils::GzipCompress(input, compressed), GzipStatus::kOk);
  std::string out;
  EXPECT_EQ(wnetutils::GzipDecompress(compressed, input.size(), out), GzipStatus::kOk);
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(wnetutils::GzipDecompress(compressed, input.size() - 1, out), GzipStatus::kTooLarge);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(wnetutils::GzipDecompress(compressed, 0, out), GzipStatus::kTooLarge);
}

TEST(Gzip, HighlyCompressedBombStopsAtTheLimit) {
  std::string bomb;
  ASSERT_EQ(wnetutils::GzipCompress(std::string(64 * 1024 * 1024, '\0'), bomb, 9), GzipStatus::kOk);
  ASSERT_LT(bomb.size(), 200u * 1024);
  std::string out;
  EXPECT_EQ(wnetutils::GzipDecompress(bomb, 1024 * 1024, out), GzipStatus::kTooLarge);
  EXPECT_TRUE(out.empty());
}

TEST(Gzip, EveryTruncationIsReported) {
  std::string whole = GzipToolBytes();
  for (size_t size = 0; size < whole.size(); ++size) {
    std::string out;
    GzipStatus status = wnetutils::GzipDecompress(whole.substr(0, size), 100, out);
    EXPECT_EQ(status, GzipStatus::kTruncated) << "prefix of " << size << " bytes";
    EXPECT_TRUE(out.empty());
  }
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class GzipCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(GzipCorrupt, IsRefused) {
  std::string out;
  EXPECT_EQ(wnetutils::GzipDecompress(GetParam().bytes, 1000, out), GzipStatus::kCorrupt) << GetParam().name;
  EXPECT_TRUE(out.empty());
}

std::string Flip(std::string bytes, size_t index) {
  bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GzipCorrupt,
    ::testing::Values(CorruptCase{"plain text", "this is not gzip at all"},
                      CorruptCase{"zlib wrapper", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
                      CorruptCase{"bad magic", Flip(GzipToolBytes(), 0)},
                      CorruptCase{"bad crc", Flip(GzipToolBytes(), 24)},
                      CorruptCase{"bad length", Flip(GzipToolBytes(), 28)},
                      CorruptCase{"trailing garbage", GzipToolBytes() + "junk"},
                      CorruptCase{"trailing zeros", GzipToolBytes() + std::string(8, '\0')}));

TEST(Gzip, StatusTextsAreDistinct) {
  EXPECT_STREQ(wnetutils::GzipStatusText(GzipStatus::kOk), "ok");
  EXPECT_STRNE(wnetutils::GzipStatusText(GzipStatus::kTooLarge), wnetutils::GzipStatusText(GzipStatus::kCorrupt));
}

}  // namespace
