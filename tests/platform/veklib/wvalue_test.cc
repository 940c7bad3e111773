/*
 * Checks a variant value with its dictionaries and lists: which type each entry keeps, what
 * lookups answer when the type does not fit, and the trip to JSON text and back. Integer lookups
 * fall back to a given default, and a failed parse leaves its output as it was.
 */
#include "veklib/wvalue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using Vek::WValue;

TEST(WValue, DictionaryKeepsTypesAndConvertsWideText) {
  WValue::Dict d;
  d.Set("text", "abc")
      .Set("wide", Vek::CStringT<wchar_t>(L"\u00E9t\u00E9"))
      .Set("flag", false)
      .Set("int", 7)
      .Set("big", std::numeric_limits<int64_t>::max())
      .Set("ubig", std::numeric_limits<uint64_t>::max())
      .Set("real", 0.5);
  EXPECT_EQ(d.size(), 7u);
  EXPECT_EQ(d.FindString("text"), "abc");
  EXPECT_EQ(d.FindString("wide"), "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(d.FindBool("flag", true));
  EXPECT_TRUE(d.Find("flag")->is_bool());  // a bool is not turned into an integer
  EXPECT_EQ(d.FindInt("int"), 7);
  EXPECT_EQ(d.FindInt("big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d.FindInt("ubig", -1), -1);  // does not fit: the fallback, never a wrapped value
  EXPECT_EQ(d.Find("real")->GetDouble(), 0.5);
  EXPECT_EQ(d.FindInt("text", -2), -2);
  EXPECT_FALSE(d.Find("missing").has_value());
  EXPECT_TRUE(d.Remove("text"));
  EXPECT_FALSE(d.Remove("text"));
}

TEST(WValue, NestedValuesRoundTripThroughJsonText) {
  WValue::List list;
  list.Append(1).Append("two").Append(WValue::Dict().Set("three", 3));
  WValue::Dict d;
  d.Set("list", list).Set("empty", WValue::Dict());
  std::string text = d.ToJsonString();
  // Keys come out sorted, "empty" before "list" although it was set later, so the text can be
  // compared literally.
  EXPECT_EQ(text, R"({"empty":{},"list":[1,"two",{"three":3}]})");
  WValue parsed;
  ASSERT_TRUE(WValue::FromJsonString(text, &parsed));
  ASSERT_TRUE(parsed.is_dict());
  EXPECT_EQ(*parsed.GetDict(), d);
  EXPECT_EQ(parsed.GetDict()->Find("list")->GetList()->Get(1).GetString(), "two");
  // An index past the end answers a none value, so the chained call stays valid.
  EXPECT_TRUE(parsed.GetDict()->Find("list")->GetList()->Get(99).is_none());
}

TEST(WValue, MalformedOrTooDeepTextIsRefused) {
  WValue out(5);
  std::string error;
  // The last input is balanced and well-formed JSON, 1000 arrays deep, so only a limit on nesting
  // can refuse it.
  for (std::string bad : {std::string("{\"a\":"), std::string("[1,2"), std::string("nope"),
                          std::string(1000, '[') + std::string(1000, ']')}) {
    EXPECT_FALSE(WValue::FromJsonString(bad, &out, &error)) << bad.substr(0, 20);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(out.GetInt(), 5);  // untouched
  }
}

}  // namespace
