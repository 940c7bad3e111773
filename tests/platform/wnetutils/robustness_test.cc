// Decoders that accept only what they can give back exactly. (Random and mutated gzip and URL input
// runs as the fuzz targets gzip_decode_fuzz and url_split_fuzz, replayed from their corpora.)
#include "wnetutils/text_encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace {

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
