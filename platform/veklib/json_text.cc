/*
 * Builds a flat JSON object directly in one growing string. Key writes the separator and quoted
 * name ahead of the value each Add appends, and AppendJsonString quotes names and text values
 * alike. Between calls the text is an object still missing its closing brace; Take closes it,
 * copies it out and cuts the buffer back to the opening brace.
 */
#include "veklib/json_text.h"

#include <array>
#include <charconv>

namespace Vek {

namespace {

// Whether a byte is written escaped inside a JSON string.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[static_cast<size_t>(c)] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes not yet appended
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!kEscaped[c]) continue;
    // Plain bytes are copied a run at a time: a"b gives a, the escape, then b after the loop.
    out.append(value.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(code, sizeof code);
      }
    }
  }
  out.append(value.data() + plain, value.size() - plain);
  out += '"';
}

void JsonObjectText::Key(std::string_view key) {
  // Length 1 is the opening brace alone, so the first member gets no comma.
  if (text_.size() > 1) text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

JsonObjectText& JsonObjectText::Add(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonObjectText& JsonObjectText::Add(std::string_view key, int64_t value) {
  Key(key);
  // The longest int64_t text, sign included, has 20 characters.
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  text_.append(digits, done.ptr);
  return *this;
}

JsonObjectText& JsonObjectText::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

std::string JsonObjectText::Take() {
  text_ += '}';
  std::string done(text_);
  text_.resize(1);  // "{"
  return done;
}

}  // namespace Vek
