/*
 * Checks how numbered policies are answered from the settings: a typed query looks up the number,
 * fills the caller's value and reports whether anything was set. A policy from the file or from an
 * override comes before a setting the user stored, and the table of known policies holds the
 * defaults that callers start from. Answers may be kept between asks, so the last test changes the
 * settings step by step and expects no answer to lag behind.
 */
#include "vekbiz/policy.h"
#include "vekbiz/process_type.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "settings/settings.h"

#include "settings_fixture.h"

namespace {

class Policies : public SettingsFixture {};

TEST_F(Policies, WithoutSettingsTheTableDefaultsStay) {
  // Pins the size of the table, so adding or removing a policy means changing this number too.
  EXPECT_EQ(Vek::KnownPolicies().size(), 16u);
  for (const Vek::PolicySpec& spec : Vek::KnownPolicies()) {
    if (spec.type == Vek::PolicyType::kText) {
      Vek::CStringT<wchar_t> text(L"stale");
      EXPECT_FALSE(Vek::QueryStringPolicyValueFromMemory(spec.number, text));
      EXPECT_TRUE(text.IsEmpty()) << spec.number;
      continue;
    }
    // A query that finds nothing leaves the number alone, so the default is loaded first and
    // survives. Text queries differ: they clear their output.
    int value = spec.default_value;
    const bool found = spec.type == Vek::PolicyType::kBoolean
                           ? Vek::QueryBooleanPolicyValueFromMemory(spec.number, value)
                           : Vek::QueryInt32PolicyValueFromMemory(spec.number, value);
    EXPECT_FALSE(found) << spec.number;
    EXPECT_EQ(value, spec.default_value) << spec.number;
  }
  ASSERT_NE(Vek::FindKnownPolicy(48), nullptr);
  EXPECT_EQ(Vek::FindKnownPolicy(48)->default_value, 1);
  EXPECT_EQ(Vek::FindKnownPolicy(56)->default_value, 1);
  EXPECT_EQ(Vek::FindKnownPolicy(62)->type, Vek::PolicyType::kText);
  EXPECT_EQ(Vek::FindKnownPolicy(46), nullptr);
}

TEST_F(Policies, ValuesComeFromTheSettingsFile) {
  UseSettingsFile(R"({"policy": {"45": 1800, "47": true, "48": 0, "86": 5, "62": "Extra/1.0 \u00e9"},
                      "process_type": 7})");
  int interval = 0;
  bool from_policy = false;
  // Starts as true to show that the query writes both source flags, also the one that does not
  // apply.
  bool from_user = true;
  EXPECT_TRUE(Vek::QueryInt32PolicyValueFromMemory(45, interval, &from_policy, &from_user));
  EXPECT_EQ(interval, 1800);
  EXPECT_TRUE(from_policy);
  EXPECT_FALSE(from_user);
  int flag = 0;
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(47, flag));
  EXPECT_EQ(flag, 1);
  // Set to 1 first, so the 0 below must come from the query. A policy of 0 counts as found, unlike
  // one that is absent.
  flag = 1;
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(48, flag));
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(86, flag));
  EXPECT_EQ(flag, 1);  // any non-zero number is true, given as 1
  Vek::CStringT<wchar_t> text;
  EXPECT_TRUE(Vek::QueryStringPolicyValueFromMemory(62, text));
  EXPECT_EQ(text, L"Extra/1.0 \u00E9");
  EXPECT_EQ(Vek::GetProcessType(), 7);
}

TEST_F(Policies, ValuesOfTheWrongTypeAreIgnored) {
  // Policy queries are stricter than the plain getters, which read the text "12" as 12: here even
  // the text "true" is no boolean. 99999999999 is above 2147483647, the largest 32-bit value, and
  // is refused whole. value therefore keeps its 3 through all three number queries.
  UseSettingsFile(R"({"policy.45": "thirty", "policy.47": "true", "policy.51": 99999999999,
                      "policy.62": 5, "process_type": "seven"})");
  int value = 3;
  EXPECT_FALSE(Vek::QueryInt32PolicyValueFromMemory(45, value));
  EXPECT_FALSE(Vek::QueryBooleanPolicyValueFromMemory(47, value));
  EXPECT_FALSE(Vek::QueryInt32PolicyValueFromMemory(51, value));  // beyond 32 bits: not cut down
  EXPECT_EQ(value, 3);
  Vek::CStringT<wchar_t> text(L"x");
  EXPECT_FALSE(Vek::QueryStringPolicyValueFromMemory(62, text));
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(Vek::GetProcessType(), Vek::kDefaultProcessType);
}

TEST_F(Policies, UserSettingIsReadBackButAnAdministratorPolicyWins) {
  int value = 0;
  EXPECT_TRUE(Vek::UpdateUserSettingAsBoolean(52, true));
  bool from_user = false;
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(52, value, nullptr, &from_user));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(from_user);
  EXPECT_TRUE(Vek::UpdateUserSettingAsBoolean(52, false));
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(52, value));
  EXPECT_EQ(value, 0);

  // The user setting is kept on disk, owner-only, and read back by a fresh process.
  const std::string stored = data_dir_ + "/user_settings.json";
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(stored);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is stored as one flat name and holds the last update. The match allows no space after
  // the colon, so it relies on the writer's compact form.
  EXPECT_NE(text.find("\"usersetting.52\":false"), std::string::npos) << text;

  // The stored user setting is still false, so the 1 read below can come only from the policy.
  UseSettingsFile(R"({"policy": {"52": true}})");
  bool from_policy = false;
  EXPECT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(52, value, &from_policy, &from_user));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(from_policy);
  EXPECT_FALSE(from_user);
}

// Answers are kept per thread between asks: every kind of change between two asks shows at once,
// on this thread and on another, and the boolean and integer forms of one number stay apart.
TEST_F(Policies, EveryChangeBetweenAsksIsSeenAtOnce) {
  struct Step {
    const char* name;
    void (*change)();
    int boolean;
    int integer;
    bool from_policy;
  };
  // Each step builds on the state left by those before it, so their order matters: the last policy
  // has to win over the user's false. -1 means that the query left the value alone. An override of
  // 7 reads as 1 in the boolean form and as 7 in the integer form.
  const Step steps[] = {
      {"nothing set", [] {}, -1, -1, false},
      {"override", [] { platform::settings::Set("policy.51", Json::Value(7)); }, 1, 7, true},
      {"override changed", [] { platform::settings::Set("policy.51", Json::Value(0)); }, 0, 0, true},
      {"override erased", [] { platform::settings::Set("policy.51", Json::Value()); }, -1, -1, false},
      {"user setting", [] { EXPECT_TRUE(Vek::UpdateUserSettingAsBoolean(51, true)); }, 1, 1, false},
      {"user setting changed", [] { EXPECT_TRUE(Vek::UpdateUserSettingAsBoolean(51, false)); }, 0, 0, false},
      {"policy over the user setting", [] { platform::settings::Set("policy.51", Json::Value(true)); }, 1, 1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The second ask finds the settings unchanged and must repeat the first answer, including
    // where it came from.
    for (int ask = 0; ask < 2; ++ask) {
      int boolean = -1;
      int integer = -1;
      bool from_policy = false;
      (void)Vek::QueryBooleanPolicyValueFromMemory(51, boolean, &from_policy);
      EXPECT_EQ(from_policy, step.from_policy);
      (void)Vek::QueryInt32PolicyValueFromMemory(51, integer);
      EXPECT_EQ(boolean, step.boolean);
      EXPECT_EQ(integer, step.integer);
      int elsewhere = -1;
      // A new thread has no answers of its own from earlier asks. join comes before the check, so
      // elsewhere is final when it is read.
      std::thread([&] { (void)Vek::QueryInt32PolicyValueFromMemory(51, elsewhere); }).join();
      EXPECT_EQ(elsewhere, step.integer);
    }
  }
}

}  // namespace
