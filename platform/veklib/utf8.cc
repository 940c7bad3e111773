#include "veklib/utf8.h"

#include <cstdint>
#include <type_traits>

namespace Vek {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at `pos`. On an ill-formed sequence answers U+FFFD and advances over the
// maximal subpart only (at least one byte), so the following bytes are decoded on their own.
// `valid` tells whether the sequence was well-formed.
uint32_t DecodeOne(std::string_view in, size_t& pos, bool& valid) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  const uint8_t b0 = byte(pos);
  valid = false;
  if (b0 < 0x80) {
    ++pos;
    valid = true;
    return b0;
  }
  size_t need = 0;
  uint32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;  // stray continuation byte or a byte that never starts a sequence
    return kReplacementCharacter;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= in.size()) {
      pos = i;
      return kReplacementCharacter;
    }
    const uint8_t b = byte(i);
    const uint8_t min = (k == 0) ? lo : 0x80;
    const uint8_t max = (k == 0) ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;  // the offending byte starts the next attempt
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  valid = true;
  return cp;
}

// How many leading units of `text` are ASCII (each one code point, the same in every form).
template <typename Unit>
size_t AsciiPrefix(const Unit* text, size_t size) {
  size_t i = 0;
  while (i < size && static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(text[i])) < 0x80) ++i;
  return i;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  // Request ids, URLs and header names are plain ASCII: those widen in one pass.
  size_t pos = AsciiPrefix(utf8.data(), utf8.size());
  std::wstring out(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(pos));
  if (pos == utf8.size()) return out;
  out.reserve(utf8.size());
  bool valid = false;
  while (pos < utf8.size()) out.push_back(static_cast<wchar_t>(DecodeOne(utf8, pos, valid)));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  // Request ids, URLs and header names are plain ASCII: those narrow in one pass.
  std::string out(wide.size(), '\0');
  size_t ascii = 0;
  for (; ascii < wide.size(); ++ascii) {
    const uint32_t unit = static_cast<uint32_t>(wide[ascii]);
    if (unit >= 0x80) break;
    out[ascii] = static_cast<char>(unit);
  }
  if (ascii == wide.size()) return out;
  out.resize(ascii);
  for (size_t i = ascii; i < wide.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(wide[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      const uint32_t next = static_cast<uint32_t>(wide[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool IsValidUtf8(std::string_view utf8) {
  size_t pos = 0;
  bool valid = false;
  while (pos < utf8.size()) {
    DecodeOne(utf8, pos, valid);
    if (!valid) return false;
  }
  return true;
}

}  // namespace Vek
