// Random and mutated outside input through the parsers: no crash, no unbounded output, no secret
// left in a log form, and decoders that accept only what they can give back exactly.
#include "wnetutils/gzip.h"
#include "wnetutils/text_encoding.h"
#include "wnetutils/url_mask.h"
#include "wnetutils/url_split.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Robustness, MutatedGzipNeverExceedsTheLimitOrLeavesPartialOutput) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "line " + std::to_string(i) + "\n";
  std::string first, second;
  ASSERT_EQ(wnetutils::GzipCompress(plain, first), wnetutils::GzipStatus::kOk);
  ASSERT_EQ(wnetutils::GzipCompress("tail", second), wnetutils::GzipStatus::kOk);
  const std::string valid = first + second;
  constexpr size_t kLimit = 64 * 1024;
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string input = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<char>(rng()); break;
        case 1: input.resize(at + 1); break;
        case 2: input.insert(at, 1, static_cast<char>(rng())); break;
        default: input.erase(at, 1 + rng() % 8); break;
      }
      if (input.empty()) input = "\x1f";
    }
    std::string out;
    wnetutils::GzipStatus status = wnetutils::GzipDecompress(input, kLimit, out);
    if (status == wnetutils::GzipStatus::kOk) {
      EXPECT_LE(out.size(), kLimit);
    } else {
      EXPECT_TRUE(out.empty()) << "round " << round;
    }
  }
}

std::string RandomUrlText(std::mt19937& rng, size_t max_length) {
  static constexpr char kAlphabet[] = "abcXYZ019-._~:/?#[]@!$&'()*+,;=% \t\r\n\x01\x7f\xc3\xa9";
  size_t length = rng() % max_length;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return out;
}

TEST(Robustness, RandomUrlsSplitSanelyAndTheirLogFormHidesQueryValues) {
  std::mt19937 rng(777);
  for (int round = 0; round < 20000; ++round) {
    std::string prefix = (rng() % 2 == 0 ? "https://" : "") + RandomUrlText(rng, 24);
    std::string url = prefix + "?k=SECRET" + RandomUrlText(rng, 12);
    std::string masked = wnetutils::MaskUrlForLog(url);
    EXPECT_EQ(masked.find("SECRET"), std::string::npos) << url;
    for (unsigned char c : masked) ASSERT_FALSE(c < 0x20 || c == 0x7f) << url;

    wnetutils::UrlParts parts;
    std::string candidate = prefix + RandomUrlText(rng, 8);
    if (wnetutils::SplitUrl(candidate, parts)) {
      EXPECT_FALSE(parts.host.empty()) << candidate;
      EXPECT_GE(parts.port, -1);
      EXPECT_LE(parts.port, 65535);
      EXPECT_TRUE(parts.path.empty() || parts.path[0] == '/') << candidate;
      for (unsigned char c : candidate) ASSERT_FALSE(c <= 0x20 || c == 0x7f) << candidate;
    }
  }
}

TEST(Robustness, Base64AcceptsOnlyTextsItGivesBack) {
  static constexpr char kAlphabet[] = "AQgw+/=Zz09 -_";
  std::mt19937 rng(99);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t length = rng() % 12;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    std::string bytes;
    if (!wnetutils::Base64Decode(text, bytes)) {
      EXPECT_TRUE(bytes.empty());
      continue;
    }
    ++accepted;
    std::string padded = text;
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(wnetutils::Base64Encode(bytes), padded) << text;
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
