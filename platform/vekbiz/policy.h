// The host's administrator policies and user settings, by number.
//
// A policy's value comes from the settings source (settings/settings.h): the administrator's
// "policy.<number>" first, then the user setting "usersetting.<number>" (which
// UpdateUserSettingAsBoolean writes). When neither gives a value of the right type, the caller's
// default stays: the out argument's prior content for the integer forms, empty text for the text
// form. Values of the wrong type (a text for a boolean policy, an integer out of the 32-bit range)
// are ignored with a warning, never guessed at.
//
// Boolean policies accept JSON true/false and integers (non-zero is true; the value becomes 1 or 0).
// Integer policies accept JSON integers in the 32-bit range and booleans (1 or 0). Text policies
// accept JSON strings (UTF-8).
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "veklib/cstring.h"

namespace Vek {

enum class PolicyType {
  kBoolean,  // 0 or 1 in an integer
  kInteger,  // a 32-bit integer
  kText,     // wide text
};

// A policy the library reads, with the default its callers pass.
struct PolicySpec {
  int number;
  PolicyType type;
  int default_value;  // 0 for text policies (their default is the empty text)
};

// The policies the library reads: 45, 47, 48, 49, 50, 51, 52, 54, 55, 56, 57, 58, 61, 62, 86, 119.
const std::vector<PolicySpec>& KnownPolicies();
// The entry of `number`, or null.
const PolicySpec* FindKnownPolicy(int number);

// `value` is in/out: on entry the default, on return the policy's value. The three optional out
// flags tell where the value came from (administrator policy, user setting; `is_recommended` is
// always false here). Answers true when a value was found, false when the default stayed.
bool QueryBooleanPolicyValueFromMemory(int policy, int& value, bool* is_policy = nullptr,
                                       bool* is_user_setting = nullptr, bool* is_recommended = nullptr);
bool QueryInt32PolicyValueFromMemory(int policy, int& value, bool* is_policy = nullptr,
                                     bool* is_user_setting = nullptr, bool* is_recommended = nullptr);
// `value` becomes the policy's text, or empty when there is none; answers whether there was one.
bool QueryStringPolicyValueFromMemory(int policy, CStringT<wchar_t>& value, bool* is_policy = nullptr,
                                      bool* is_user_setting = nullptr, bool* is_recommended = nullptr);

// Stores the user setting "usersetting.<policy>" for the rest of the process (the host persists
// user settings; this platform keeps them in the settings source's overrides). An administrator
// policy of the same number still wins. Answers true.
bool UpdateUserSettingAsBoolean(int policy, bool value);

}  // namespace Vek
