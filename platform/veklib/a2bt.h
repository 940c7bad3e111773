// Vek::A2BT: a string object constructed from text of the other width that holds the converted text.
//
//   Vek::A2BT<65001, wchar_t, char>  wide text -> UTF-8     (a Vek::CStringT<char>)
//   Vek::A2BT<65001, char, wchar_t>  UTF-8 -> wide text     (a Vek::CStringT<wchar_t>)
//
// 65001 is the UTF-8 code page, the only one this platform converts. A null pointer gives an empty
// result; ill-formed input never fails but gives U+FFFD in its place (veklib/utf8.h).
//
//   std::string url = Vek::A2BT<65001, wchar_t, char>(wide_url).str();
//   Vek::CStringT<wchar_t> id = Vek::U8ToW(utf8_id);
//
// Thread-safe (a value).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "veklib/cstring.h"
#include "veklib/utf8.h"

namespace Vek {

inline constexpr int kCodePageUtf8 = 65001;

template <int CodePage, typename From, typename To>
class A2BT : public CStringT<To> {
  static_assert(CodePage == kCodePageUtf8, "only the UTF-8 code page (65001) is supported");
  static_assert((std::is_same_v<From, wchar_t> && std::is_same_v<To, char>) ||
                    (std::is_same_v<From, char> && std::is_same_v<To, wchar_t>),
                "A2BT converts between char and wchar_t");

 public:
  A2BT(const CStringT<From>& text) : CStringT<To>(Convert(text.view())) {}  // NOLINT
  A2BT(const From* text) : CStringT<To>(Convert(detail::ViewOf(text))) {}   // NOLINT
  A2BT(const std::basic_string<From>& text) : CStringT<To>(Convert(text)) {}  // NOLINT
  A2BT(std::basic_string_view<From> text) : CStringT<To>(Convert(text)) {}    // NOLINT

 private:
  static std::basic_string<To> Convert(std::basic_string_view<From> text) {
    if constexpr (std::is_same_v<To, char>) {
      return WideToUtf8(text);
    } else {
      return Utf8ToWide(text);
    }
  }
};

// Short names for the two directions.
using W2U8 = A2BT<kCodePageUtf8, wchar_t, char>;
using U82W = A2BT<kCodePageUtf8, char, wchar_t>;

inline CStringT<char> WToU8(const CStringT<wchar_t>& text) { return W2U8(text); }
inline CStringT<wchar_t> U8ToW(const CStringT<char>& text) { return U82W(text); }

}  // namespace Vek
