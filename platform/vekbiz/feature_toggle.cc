/*
 * Turns a toggle's JSON value into text, reading the settings at each call. The std::string
 * overload does the look-up; the two CStringT overloads and IsFeatureToggleOn build on it.
 */
#include "vekbiz/feature_toggle.h"

#include <json/value.h>

#include "settings/settings.h"
#include "veklib/utf8.h"

namespace Vek {

bool QueryFeatureToggle(std::string_view key, std::string_view group, std::string& text) {
  // Cleared before the first return, so a false answer leaves the text empty.
  text.clear();
  if (key.empty() || group.empty()) return false;
  const Json::Value v = platform::settings::Get("toggle." + std::string(group) + "." + std::string(key));
  if (v.isString()) {
    text = v.asString();
  } else if (v.isBool()) {
    text = v.asBool() ? "true" : "false";
  } else if (v.isIntegral() && v.isInt64()) {
    text = std::to_string(v.asInt64());
  } else {
    return false;
  }
  return true;
}

bool QueryFeatureToggle(std::string_view key, std::string_view group, CStringT<char>& text) {
  std::string value;
  const bool found = QueryFeatureToggle(key, group, value);
  text = std::move(value);
  return found;
}

bool QueryFeatureToggle(std::string_view key, std::string_view group, CStringT<wchar_t>& text) {
  std::string value;
  const bool found = QueryFeatureToggle(key, group, value);
  text = Utf8ToWide(value);
  return found;
}

bool IsFeatureToggleOn(std::string_view key, std::string_view group) {
  std::string value;
  // An integer 1 reads as the text "1" and is therefore off here, unlike an experiment whose value
  // is 1.
  return QueryFeatureToggle(key, group, value) && value == "true";
}

}  // namespace Vek
