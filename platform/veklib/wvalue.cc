/*
 * Wraps jsoncpp values so that text goes in as UTF-8 and reads never convert by surprise: each
 * typed getter checks the stored type first and answers the caller's fallback on a mismatch.
 * Dictionary lookups copy the member out as a WValue and pass it through those same getters.
 * Dictionaries and lists are built from foreign JSON only after a type check, so they keep holding
 * an object or an array. Text output shares one compact writer.
 */
#include "veklib/wvalue.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "veklib/utf8.h"

namespace Vek {
namespace {

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

WValue::WValue(const wchar_t* text) : v_(WideToUtf8(detail::ViewOf(text))) {}
WValue::WValue(const std::wstring& text) : v_(WideToUtf8(text)) {}
WValue::WValue(const CStringT<wchar_t>& text) : v_(WideToUtf8(text.view())) {}
WValue::WValue(const Dict& dict) : v_(dict.json()) {}
WValue::WValue(const List& list) : v_(list.json()) {}

WValue::Type WValue::type() const {
  switch (v_.type()) {
    case Json::nullValue:
      return Type::kNone;
    case Json::booleanValue:
      return Type::kBoolean;
    case Json::intValue:
    case Json::uintValue:
      return Type::kInteger;
    case Json::realValue:
      return Type::kDouble;
    case Json::stringValue:
      return Type::kString;
    case Json::objectValue:
      return Type::kDictionary;
    case Json::arrayValue:
      return Type::kList;
  }
  // The switch has no default, so a compiler can warn about an unhandled jsoncpp type; this line
  // covers a value outside the enumeration.
  return Type::kNone;
}

bool WValue::GetBool(bool fallback) const { return v_.isBool() ? v_.asBool() : fallback; }

// jsoncpp also counts a real without a fraction as integral, so 3.0 reads as 3 although type()
// says kDouble, while 2.5 gives the fallback. Range is tested before asInt64, which throws for a
// value that does not fit.
int64_t WValue::GetInt64(int64_t fallback) const {
  if (v_.isBool() || !v_.isIntegral()) return fallback;
  if (v_.isInt64()) return v_.asInt64();
  return fallback;  // an unsigned value above INT64_MAX
}

// 3000000000 gives the fallback here but reads normally through GetInt64.
int WValue::GetInt(int fallback) const {
  if (v_.isBool() || !v_.isIntegral() || !v_.isInt()) return fallback;
  return v_.asInt();
}

// Integers beyond 2^53 may lose their lowest digits in the conversion.
double WValue::GetDouble(double fallback) const {
  if (v_.isBool() || !v_.isNumeric()) return fallback;
  return v_.asDouble();
}

// asString would turn a number into text, so the type test is what makes 5 answer the fallback
// rather than "5".
std::string WValue::GetString(std::string_view fallback) const {
  return v_.isString() ? v_.asString() : std::string(fallback);
}

std::optional<WValue::Dict> WValue::GetDict() const { return Dict::FromJson(v_); }
std::optional<WValue::List> WValue::GetList() const { return List::FromJson(v_); }

WValue WValue::FromJson(const Json::Value& value) {
  WValue v;
  v.v_ = value;
  return v;
}

std::string WValue::ToJsonString() const { return WriteCompact(v_); }

bool WValue::FromJsonString(std::string_view text, WValue* out, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  // A repeated key is accepted and the later value wins: {"a":1,"a":2} gives 2.
  builder["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsing fills a local value that is moved out only on success, which is what leaves `out`
  // untouched on failure.
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& e) {  // jsoncpp throws when the nesting limit is passed
    errors = e.what();
  }
  if (!parsed) {
    if (error != nullptr) *error = errors.empty() ? "malformed JSON text" : errors;
    return false;
  }
  if (out != nullptr) out->v_ = std::move(value);
  return true;
}

WValue::Dict& WValue::Dict::Set(std::string_view key, WValue value) {
  // demand finds or makes the member without building a key string first.
  *v_.demand(key.data(), key.data() + key.size()) = std::move(value.v_);
  return *this;
}

bool WValue::Dict::Has(std::string_view key) const { return v_.isMember(key.data(), key.data() + key.size()); }

// A key stored with a null value is found and answers a none WValue; only a missing key gives
// nullopt. The copy is deep, so changing it leaves the dictionary as it was.
std::optional<WValue> WValue::Dict::Find(std::string_view key) const {
  const Json::Value* found = v_.find(key.data(), key.data() + key.size());
  if (found == nullptr) return std::nullopt;
  return WValue::FromJson(*found);
}

std::string WValue::Dict::FindString(std::string_view key, std::string_view fallback) const {
  auto v = Find(key);
  return v ? v->GetString(fallback) : std::string(fallback);
}

int64_t WValue::Dict::FindInt(std::string_view key, int64_t fallback) const {
  auto v = Find(key);
  return v ? v->GetInt64(fallback) : fallback;
}

bool WValue::Dict::FindBool(std::string_view key, bool fallback) const {
  auto v = Find(key);
  return v ? v->GetBool(fallback) : fallback;
}

bool WValue::Dict::Remove(std::string_view key) {
  return v_.removeMember(key.data(), key.data() + key.size(), nullptr);
}

std::vector<std::string> WValue::Dict::Keys() const { return v_.getMemberNames(); }

// This test keeps v_ an object, which jsoncpp's member functions require.
std::optional<WValue::Dict> WValue::Dict::FromJson(const Json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  Dict d;
  d.v_ = value;
  return d;
}

std::string WValue::Dict::ToJsonString() const { return WriteCompact(v_); }

WValue::List& WValue::List::Append(const WValue& value) {
  v_.append(value.json());
  return *this;
}

WValue WValue::List::Get(size_t index) const {
  // The index must be checked before the cast narrows it: 4294967296 would wrap to 0 and answer
  // the first element. A stored null and a bad index both read as none.
  if (index >= v_.size() || index > std::numeric_limits<Json::ArrayIndex>::max()) return WValue();
  return WValue::FromJson(v_[static_cast<Json::ArrayIndex>(index)]);
}

std::optional<WValue::List> WValue::List::FromJson(const Json::Value& value) {
  if (!value.isArray()) return std::nullopt;
  List l;
  l.v_ = value;
  return l;
}

std::string WValue::List::ToJsonString() const { return WriteCompact(v_); }

}  // namespace Vek
