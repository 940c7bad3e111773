// Seeded random input through the parsers of outside input: no crash, no unbounded growth.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_fuzz_body.h"

namespace {

// Random bytes biased toward the characters the parsers split on.
std::vector<uint8_t> RandomInput(std::mt19937& rng) {
  static const char kAlphabet[] = "data: {}[]\r\n\n\t:,-0123456789 GMTJanOct/?#@.%\x80\xff";
  std::uniform_int_distribution<size_t> len(0, 600);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<size_t> letter(0, sizeof(kAlphabet) - 2);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(len(rng));
  for (auto& b : out) b = pick(rng) < 8 ? static_cast<uint8_t>(kAlphabet[letter(rng)]) : static_cast<uint8_t>(byte(rng));
  return out;
}

TEST(ParserRobustness, SeededRandomInputs) {
  for (uint32_t seed : {1u, 7u, 42u, 1234u, 99991u}) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 400; ++i) {
      std::vector<uint8_t> input = RandomInput(rng);
      wnet_helpers_test::FuzzParsersOnce(input.data(), input.size());
    }
  }
}

TEST(ParserRobustness, KnownAwkwardInputs) {
  const std::string inputs[] = {
      "", "\n", "\r\n\r\n", "data:", "data: {", std::string(1000, '\n'), std::string(1000, 'x'),
      "Wed, 99-Oct-99999999999999999999 99:99:99 GMT", "https://:99999999999999999999/",
      std::string("data: {}\0\n\n", 11), "\t\t\t\t\t\t\t\t", ":1:2:3:4:5/",
  };
  for (const auto& s : inputs) {
    wnet_helpers_test::FuzzParsersOnce(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
