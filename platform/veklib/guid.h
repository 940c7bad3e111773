// Vek::VekGUID: a 128-bit random identifier (RFC 4122 version 4) drawn from OpenSSL RAND_bytes.
//
// Text forms (GetStr): format 0 "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal in
// braces), format 1 the same without braces. Request ids and task key bases are these texts.
// Parsing accepts either form in any case.
//
// A value; any thread may make and read them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

#include "veklib/cstring.h"

namespace Vek {

class VekGUID {
 public:
  static constexpr int kFormatBraces = 0;
  static constexpr int kFormatPlain = 1;

  // A new random GUID.
  VekGUID();
  // The GUID written in `text`; an empty text or one that is not a GUID gives a new random GUID
  // (use Parse to tell the two apart).
  explicit VekGUID(const CStringT<wchar_t>& text);
  explicit VekGUID(const wchar_t* text);
  explicit VekGUID(const CStringT<char>& text);

  // False (out untouched) when `text` is not a GUID in one of the two text forms.
  static bool Parse(std::string_view text, VekGUID* out);
  static bool Parse(std::wstring_view text, VekGUID* out);

  // Text form: 0 with braces, anything else without.
  CStringT<wchar_t> GetStr(int format = kFormatBraces) const;
  CStringT<char> GetStrA(int format = kFormatBraces) const;

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsNull() const;

  friend bool operator==(const VekGUID&, const VekGUID&) = default;
  friend auto operator<=>(const VekGUID&, const VekGUID&) = default;

 private:
  void Generate();

  std::array<uint8_t, 16> bytes_{};
};

}  // namespace Vek
