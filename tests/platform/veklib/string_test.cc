/*
 * Pins down the conversion between UTF-8 and wide text and the behaviour of the CStringT string
 * class. Tables push text through the converters, and ill-formed input is expected to come out as
 * U+FFFD instead of failing. The string cases then go through extraction, search, in-place
 * editing, formatting, ordering, hashing and streaming, largely at the limits of their arguments.
 * One case stores 0x110000 in a wchar_t, so these tests rely on a 32-bit wchar_t.
 */
#include "veklib/a2bt.h"
#include "veklib/cstring.h"
#include "veklib/utf8.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

namespace {

using Vek::CStringT;

// One table row: the same text in both encodings or, for ill-formed input, the bad bytes next to
// the wide text they must turn into. Both members are NUL-terminated, so a row cannot hold an
// embedded NUL.
struct RoundTrip {
  const char* utf8;
  const wchar_t* wide;
};

TEST(Utf8Conversion, RoundTripsTextOfEveryWidth) {
  const RoundTrip cases[] = {
      {"", L""},
      {"plain ascii", L"plain ascii"},
      {"h\xC3\xA9llo", L"h\u00E9llo"},                           // two-byte
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", L"\u65E5\u672C\u8A9E"},  // three-byte
      {"smile \xF0\x9F\x98\x80!", L"smile \U0001F600!"},        // four-byte
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", L"\uFFFF\U0010FFFF"},     // edges
  };
  for (const auto& c : cases) {
    Vek::A2BT<65001, char, wchar_t> wide(c.utf8);
    EXPECT_EQ(wide, c.wide) << c.utf8;
    // Built from the first converter's result and not from c.wide, so a loss in either direction
    // shows up in the comparison with the original bytes.
    Vek::A2BT<65001, wchar_t, char> back(wide);
    EXPECT_EQ(back, c.utf8);
    EXPECT_TRUE(Vek::IsValidUtf8(c.utf8));
  }
}

TEST(Utf8Conversion, IllFormedUtf8BecomesReplacementCharacters) {
  // Literals such as "\xFF" "b" are split because a hex escape swallows the hex digits that follow
  // it. The count of U+FFFD depends on where a sequence becomes impossible: E2 82 is a good start
  // and gives one, while in E0 80 80 the second byte already rules out E0, so the three bytes give
  // one each.
  const RoundTrip cases[] = {
      {"\x80", L"\uFFFD"},                          // stray continuation byte
      {"a\xFF" "b", L"a\uFFFD" L"b"},               // byte that never starts a sequence
      {"\xC3", L"\uFFFD"},                          // truncated at the end
      {"\xE2\x82" "A", L"\uFFFD" L"A"},             // truncated before ASCII: one U+FFFD
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                // overlong '/'
      {"\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},      // overlong three-byte form
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98" "x", L"\uFFFD" L"x"},         // maximal subpart of a four-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Vek::Utf8ToWide(c.utf8), c.wide) << testing::PrintToString(std::string(c.utf8));
    EXPECT_FALSE(Vek::IsValidUtf8(c.utf8));
  }
}

TEST(Utf8Conversion, IllFormedWideTextBecomesReplacementCharacters) {
  std::wstring lone_high{static_cast<wchar_t>(0xD800), L'a'};
  EXPECT_EQ(Vek::WideToUtf8(lone_high), "\xEF\xBF\xBD" "a");
  std::wstring lone_low{static_cast<wchar_t>(0xDC00)};
  EXPECT_EQ(Vek::WideToUtf8(lone_low), "\xEF\xBF\xBD");
  std::wstring too_big{static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(Vek::WideToUtf8(too_big), "\xEF\xBF\xBD");
  // A UTF-16 surrogate pair carried in two wchar_t is joined into one code point.
  std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  // The pair works out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes the four bytes F0
  // 9F 98 80.
  EXPECT_EQ(Vek::WideToUtf8(pair), "\xF0\x9F\x98\x80");
}

TEST(A2BT, AcceptsEverySourceFormAndNull) {
  const wchar_t* null_wide = nullptr;
  const char* null_narrow = nullptr;
  EXPECT_TRUE(Vek::W2U8(null_wide).IsEmpty());
  EXPECT_TRUE(Vek::U82W(null_narrow).IsEmpty());
  EXPECT_EQ(Vek::W2U8(std::wstring(L"\u00FC")), "\xC3\xBC");
  EXPECT_EQ(Vek::W2U8(CStringT<wchar_t>(L"x\u00FC")), "x\xC3\xBC");
  EXPECT_EQ(Vek::U82W(CStringT<char>("\xC3\xBC")), L"\u00FC");
  EXPECT_EQ(Vek::U8ToW("abc"), L"abc");
  // An embedded NUL in a counted source survives.
  std::string with_nul("a\0b", 3);
  // The source needs its explicit length too, since building a std::string from the bare literal
  // would stop at the NUL.
  EXPECT_EQ(Vek::U82W(with_nul).GetLength(), 3);
}

TEST(CStringT, ExtractionClampsOutOfRangeArguments) {
  CStringT<char> s("hello world");
  EXPECT_EQ(s.Mid(6), "world");
  EXPECT_EQ(s.Mid(6, 100), "world");
  // A negative start counts as 0 without shortening the count, so two characters still come back.
  EXPECT_EQ(s.Mid(-3, 2), "he");
  EXPECT_EQ(s.Mid(50), "");
  EXPECT_EQ(s.Mid(2, -1), "");
  EXPECT_EQ(s.Left(5), "hello");
  EXPECT_EQ(s.Left(99), "hello world");
  EXPECT_EQ(s.Left(-1), "");
  EXPECT_EQ(s.Right(5), "world");
  EXPECT_EQ(s.Right(99), "hello world");
  EXPECT_EQ(s.GetAt(99), '\0');
  EXPECT_EQ(s[-1], '\0');
  s.SetAt(99, 'x');
  EXPECT_EQ(s, "hello world");
}

TEST(CStringT, SearchAnswersPositionsOrMinusOne) {
  CStringT<wchar_t> s(L"a,b,,c");
  EXPECT_EQ(s.Find(L','), 1);
  EXPECT_EQ(s.Find(L',', 2), 3);
  EXPECT_EQ(s.Find(L",,"), 3);
  EXPECT_EQ(s.Find(L"zz"), -1);
  EXPECT_EQ(s.Find(L"a", 100), -1);
  EXPECT_EQ(s.Find(L"", 100), -1);
  EXPECT_EQ(s.ReverseFind(L','), 4);
  // The earliest match in the text wins, not the first character of the set: b sits at 2 and c at
  // 5.
  EXPECT_EQ(s.FindOneOf(L"cb"), 2);
  EXPECT_EQ(s.FindOneOf(nullptr), -1);

  int pos = 0;
  std::vector<std::wstring> tokens;
  // Tokenize moves pos forward and sets it to -1 once no token is left, so pos has to be tested
  // before t is used. The empty field between the two adjacent commas is skipped, which leaves
  // three tokens and not four.
  for (auto t = s.Tokenize(L",", pos); pos != -1; t = s.Tokenize(L",", pos)) tokens.push_back(t.str());
  EXPECT_EQ(tokens, (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

TEST(CStringT, EditingOperations) {
  CStringT<char> s("  MiXed Case \t\n");
  s.Trim();
  EXPECT_EQ(s, "MiXed Case");
  EXPECT_EQ(CStringT<char>(s).MakeLower(), "mixed case");
  EXPECT_EQ(CStringT<char>(s).MakeUpper(), "MIXED CASE");
  EXPECT_EQ(s.CompareNoCase("mixed CASE"), 0);
  EXPECT_LT(s.CompareNoCase("mixed casf"), 0);
  EXPECT_GT(s.CompareNoCase("mixed"), 0);

  CStringT<char> r("a-b-c");
  // The replacement contains the search text, so this also shows that inserted text is not
  // searched again.
  EXPECT_EQ(r.Replace("-", "--"), 2);
  EXPECT_EQ(r, "a--b--c");
  EXPECT_EQ(r.Replace("", "x"), 0);
  EXPECT_EQ(r.Replace('-', '+'), 4);
  EXPECT_EQ(r.Remove('+'), 4);
  EXPECT_EQ(r, "abc");
  // Insert and Delete answer the new length: 3 + 2 = 5, then 6, then 4. A position past the end
  // makes Insert append and Delete do nothing.
  EXPECT_EQ(r.Insert(1, "XY"), 5);
  EXPECT_EQ(r.Insert(99, '!'), 6);
  EXPECT_EQ(r, "aXYbc!");
  EXPECT_EQ(r.Delete(1, 2), 4);
  EXPECT_EQ(r.Delete(10, 2), 4);
  EXPECT_EQ(r, "abc!");
  EXPECT_EQ(CStringT<char>("xxhixx").Trim('x'), "hi");
  EXPECT_EQ(CStringT<char>("xxxx").Trim("x"), "");

  CStringT<char> joined = CStringT<char>("a") + "b" + CStringT<char>("c") + 'd';
  EXPECT_EQ(joined, "abcd");
  EXPECT_EQ("abcd", joined);
  EXPECT_EQ(joined, std::string("abcd"));
  const char* null_text = nullptr;
  EXPECT_TRUE(CStringT<char>(null_text).IsEmpty());
  EXPECT_EQ(CStringT<char>(""), null_text);
  EXPECT_EQ(CStringT<char>("abc", 2), "ab");
  EXPECT_EQ(CStringT<char>("abc", -2), "");
}

TEST(CStringT, FormatBothWidths) {
  CStringT<char> s;
  EXPECT_TRUE(s.Format("%s:%d:%05.1f", "x", 42, 3.14159));
  EXPECT_EQ(s, "x:42:003.1");
  // The cast comes before the shift because 1 << 40 does not fit an int, and %lld needs a long
  // long argument.
  EXPECT_TRUE(s.AppendFormat("|%lld", static_cast<long long>(1) << 40));
  EXPECT_EQ(s, "x:42:003.1|1099511627776");
  std::string big(10000, 'z');
  EXPECT_TRUE(s.Format("%s", big.c_str()));
  EXPECT_EQ(s.GetLength(), 10000);

  CStringT<wchar_t> w;
  EXPECT_TRUE(w.Format(L"%ls=%d", L"\u65E5\U0001F600", 7));
  EXPECT_EQ(w, L"\u65E5\U0001F600=7");
  std::wstring wide_big(5000, L'\u00E9');
  EXPECT_TRUE(w.Format(L"[%ls]", wide_big.c_str()));
  EXPECT_EQ(w.GetLength(), 5002);
}

TEST(CStringT, OrdersAndHashesAsKeys) {
  std::map<CStringT<wchar_t>, int> m{{L"b", 2}, {L"a", 1}, {L"c", 3}};
  EXPECT_EQ(m.begin()->first, L"a");
  EXPECT_LT(CStringT<char>("a"), CStringT<char>("b"));
  EXPECT_LT(CStringT<char>("a"), "ab");
  std::unordered_set<CStringT<char>> set{"x", "y", "x"};
  EXPECT_EQ(set.size(), 2u);
}

TEST(CStringT, StreamsWideTextAsUtf8) {
  std::ostringstream os;
  os << CStringT<wchar_t>(L"\u00E9") << CStringT<char>("!");
  EXPECT_EQ(os.str(), "\xC3\xA9!");
}

}  // namespace
