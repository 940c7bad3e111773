// Vek::WValue: a JSON-like value (null, boolean, integer, double, UTF-8 text, dictionary, list)
// on jsoncpp, with the dictionary Vek::WValue::Dict and the list Vek::WValue::List.
//
//   Vek::WValue::Dict params;
//   params.Set("url", masked_url).Set("success", 1).Set("resume_download", false);
//   std::string text = params.ToJsonString();   // {"resume_download":false,"success":1,"url":"..."}
//
// Wide texts are stored as UTF-8. Dictionary keys are kept in sorted order. Parsing is bounded in
// nesting depth and answers failure for malformed text. Values are plain copies; one object is used
// by one thread at a time.
#pragma once

#include <json/value.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/cstring.h"

namespace Vek {

class WValue {
 public:
  class Dict;
  class List;

  enum class Type {
    kNone,        // null: a missing or cleared value
    kBoolean,
    kInteger,     // signed or unsigned, up to 64 bits
    kDouble,
    kString,      // UTF-8
    kDictionary,
    kList,
  };

  WValue() = default;
  WValue(bool value) : v_(value) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, wchar_t>)
  WValue(I value)  // NOLINT
      : v_(ToJson(value)) {}
  WValue(double value) : v_(value) {}                       // NOLINT
  WValue(const char* text) : v_(text != nullptr ? text : "") {}  // NOLINT
  WValue(std::string_view text) : v_(std::string(text)) {}  // NOLINT
  WValue(const std::string& text) : v_(text) {}             // NOLINT
  WValue(const CStringT<char>& text) : v_(text.str()) {}    // NOLINT
  WValue(const wchar_t* text);                              // NOLINT
  WValue(const std::wstring& text);                         // NOLINT
  WValue(const CStringT<wchar_t>& text);                    // NOLINT
  WValue(const Dict& dict);                                 // NOLINT
  WValue(const List& list);                                 // NOLINT

  Type type() const;
  bool is_none() const { return v_.isNull(); }
  bool is_bool() const { return v_.isBool(); }
  bool is_int() const { return v_.isIntegral() && !v_.isBool(); }
  bool is_double() const { return v_.isDouble(); }
  bool is_string() const { return v_.isString(); }
  bool is_dict() const { return v_.isObject(); }
  bool is_list() const { return v_.isArray(); }

  // Typed reads: the fallback when the value is of another type (or an integer out of range).
  bool GetBool(bool fallback = false) const;
  int64_t GetInt64(int64_t fallback = 0) const;
  int GetInt(int fallback = 0) const;
  double GetDouble(double fallback = 0) const;  // integers read as doubles too
  std::string GetString(std::string_view fallback = {}) const;
  std::optional<Dict> GetDict() const;
  std::optional<List> GetList() const;

  const Json::Value& json() const { return v_; }
  static WValue FromJson(const Json::Value& value);
  // Compact JSON text.
  std::string ToJsonString() const;
  // Parses JSON text (at most 64 levels deep). False, with `out` untouched, for malformed text.
  static bool FromJsonString(std::string_view text, WValue* out, std::string* error = nullptr);

  friend bool operator==(const WValue& a, const WValue& b) { return a.v_ == b.v_; }

 private:
  friend class Dict;

  template <typename I>
  static Json::Value ToJson(I value) {
    if constexpr (std::is_signed_v<I>) {
      return Json::Value(static_cast<Json::Int64>(value));
    } else {
      return Json::Value(static_cast<Json::UInt64>(value));
    }
  }

  Json::Value v_;
};

// A dictionary from UTF-8 keys to values.
class WValue::Dict {
 public:
  Dict() = default;

  // Sets (or replaces) `key`; answers the dictionary so calls can be chained. The value is moved
  // in (a temporary costs no copy).
  Dict& Set(std::string_view key, WValue value);
  bool Has(std::string_view key) const;
  // A copy of the value at `key`, or nothing.
  std::optional<WValue> Find(std::string_view key) const;
  // Typed reads of one key (the fallback when missing or of another type).
  std::string FindString(std::string_view key, std::string_view fallback = {}) const;
  int64_t FindInt(std::string_view key, int64_t fallback = 0) const;
  bool FindBool(std::string_view key, bool fallback = false) const;
  bool Remove(std::string_view key);
  void Clear() { v_ = Json::Value(Json::objectValue); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::vector<std::string> Keys() const;

  const Json::Value& json() const { return v_; }
  // Nothing when `value` is not a JSON object.
  static std::optional<Dict> FromJson(const Json::Value& value);
  std::string ToJsonString() const;

  friend bool operator==(const Dict& a, const Dict& b) { return a.v_ == b.v_; }

 private:
  Json::Value v_{Json::objectValue};
};

// A list of values.
class WValue::List {
 public:
  List() = default;

  List& Append(const WValue& value);
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // The value at `index`, or none when out of range.
  WValue Get(size_t index) const;
  void Clear() { v_ = Json::Value(Json::arrayValue); }

  const Json::Value& json() const { return v_; }
  static std::optional<List> FromJson(const Json::Value& value);
  std::string ToJsonString() const;

  friend bool operator==(const List& a, const List& b) { return a.v_ == b.v_; }

 private:
  Json::Value v_{Json::arrayValue};
};

}  // namespace Vek
