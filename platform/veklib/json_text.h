// Vek::JsonObjectText: the compact JSON text of a dictionary written member by member, without
// building the dictionary. The text is byte for byte what Vek::WValue::Dict::ToJsonString writes
// for the same members, as long as the keys are given in the dictionary's own order (ascending
// bytes, a key before every longer key it starts) and each key once.
//
//   Vek::JsonObjectText text;
//   text.Add("info", line).Add("success", 1);
//   std::string json = text.Take();   // {"info":"...","success":1}
//
// One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vek {

class JsonObjectText {
 public:
  JsonObjectText() {
    text_.reserve(kStartRoom);
    text_ += '{';
  }

  JsonObjectText& Add(std::string_view key, std::string_view value);
  JsonObjectText& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonObjectText& Add(std::string_view key, const std::string& value) { return Add(key, std::string_view(value)); }
  JsonObjectText& Add(std::string_view key, int64_t value);
  JsonObjectText& Add(std::string_view key, int value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObjectText& Add(std::string_view key, bool value);

  // The finished text, in a string of its own size (kept texts hold no spare room); the writer
  // starts again from an empty dictionary.
  std::string Take();

 private:
  static constexpr size_t kStartRoom = 256;  // most dictionaries written fit

  void Key(std::string_view key);

  std::string text_;
};

// Appends `value` as a JSON string (quotes included), escaped as the dictionary's writer escapes:
// quote, backslash and control bytes; other bytes (UTF-8 included) as they are.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace Vek
