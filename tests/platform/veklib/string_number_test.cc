/*
 * Checks strict number parsing at the edges of the integer ranges, and the lookup of a special
 * folder. Parsing takes the whole text or nothing: an optional sign and decimal digits, with no
 * spaces, prefixes or trailing characters.
 */
#include "veklib/special_folder.h"
#include "veklib/string_number.h"

#include <gtest/gtest.h>

#include <climits>

#include "veklib/file_util.h"

namespace {

TEST(StringToInt, AcceptsOnlyWholeDecimalTextsInRange) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"0", true, 0},          {"42", true, 42},   {"-7", true, -7},   {"+5", true, 5},
      {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN}, {"2147483648", false, 0},
      {"", false, 0},          {"-", false, 0},    {" 1", false, 0},   {"1 ", false, 0},
      {"12a", false, 0},       {"0x10", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // A marker value outside the table, so a refused text that still wrote to the output would be
    // noticed.
    int value = 1234;
    EXPECT_EQ(Vek::StringToInt(std::string_view(c.text), &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 1234) << c.text;
  }
  int wide = 0;
  EXPECT_TRUE(Vek::StringToInt(std::wstring_view(L"-31"), &wide));
  EXPECT_EQ(wide, -31);
  int64_t big = 0;
  // The lowest 64-bit value must pass, while the positive number one above the maximum is refused
  // below.
  EXPECT_TRUE(Vek::StringToInt64(std::string_view("-9223372036854775808"), &big));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_FALSE(Vek::StringToInt64(std::string_view("9223372036854775808"), &big));
}

TEST(SpecialFolder, IsAPrivateFolderOfTheSettings) {
  const Vek::CStringT<wchar_t> folder = Vek::CFileName::GetSpecialDirectory(5, 1, false);
  ASSERT_FALSE(folder.IsEmpty());
  // The folder must exist by the time its path is returned.
  EXPECT_TRUE(Vek::DirectoryExists(Vek::FilePath(folder)));
  EXPECT_FALSE(folder.EndsWith(L"/"));
  // An index of -1 gives an empty path.
  EXPECT_TRUE(Vek::CFileName::GetSpecialDirectory(-1, 1, false).IsEmpty());
}

}  // namespace
