/*
 * Checks that a default-built GUID is random, well formed and unique, and that its text survives a
 * round trip. Parse reports bad text and leaves its output alone, whereas the constructors fall
 * back to a fresh GUID.
 */
#include "veklib/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using Vek::VekGUID;

TEST(VekGUID, TextFormsAreWellFormedVersion4) {
  // {8-4-4-4-12} upper-case hexadecimal, version nibble 4, variant 8..B.
  auto well_formed = [](const std::string& s) {
    // 38 is 32 digits, 4 dashes and 2 braces.
    if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
      // The opening brace shifts every position by one, so the dashes at 8, 13, 18 and 23 of the
      // bare form are found at 9, 14, 19 and 24.
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      const char c = s[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return s[15] == '4' && std::string("89AB").find(s[20]) != std::string::npos;
  };
  // Repeated because a purely random digit could match the version or variant by chance.
  for (int i = 0; i < 100; ++i) {
    VekGUID g;
    const std::string a = g.GetStrA(0).str();
    EXPECT_TRUE(well_formed(a)) << a;
    EXPECT_EQ(g.GetStrA(1).str(), a.substr(1, 36));
    EXPECT_EQ(Vek::WideToUtf8(g.GetStr().view()), a);
    EXPECT_FALSE(g.IsNull());
  }
}

TEST(VekGUID, NewGuidsAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(VekGUID().GetStrA().str());
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(VekGUID, ParsesEitherFormInAnyCaseAndRefusesOthers) {
  VekGUID g;
  VekGUID parsed;
  ASSERT_TRUE(VekGUID::Parse(std::string_view("{0123abcd-4567-89ef-0123-456789ABCDEF}"), &parsed));
  EXPECT_EQ(parsed.GetStrA(), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  ASSERT_TRUE(VekGUID::Parse(std::wstring_view(L"0123abcd-4567-89ef-0123-456789abcdef"), &g));
  EXPECT_EQ(g, parsed);
  EXPECT_EQ(VekGUID(parsed.GetStr()), parsed);  // a GUID text is kept
  EXPECT_EQ(VekGUID(parsed.GetStrA(1)), parsed);

  // The near misses lack a last digit, lack the closing brace, use an underscore for a dash, or
  // contain a g.
  for (const char* bad : {"", "{", "0123abcd-4567-89ef-0123-456789abcde", "{0123abcd-4567-89ef-0123-456789abcdef",
                          "0123abcd_4567-89ef-0123-456789abcdef", "0123abcg-4567-89ef-0123-456789abcdef",
                          "init_1234"}) {
    // Starts as a known value, so a partial write by a failed parse would be noticed.
    VekGUID untouched = parsed;
    EXPECT_FALSE(VekGUID::Parse(std::string_view(bad), &untouched)) << bad;
    EXPECT_EQ(untouched, parsed);
    // Text that is not a GUID gives a fresh one.
    EXPECT_NE(VekGUID(Vek::CStringT<char>(bad)), parsed);
  }
  // A typed null pointer picks the wide-text constructor.
  const wchar_t* null_text = nullptr;
  EXPECT_FALSE(VekGUID(null_text).IsNull());
}

}  // namespace
