// Vek::CStringT: the string value type used at every interface of the library.
//
// `Vek::CStringT<char>` holds UTF-8 text, `Vek::CStringT<wchar_t>` wide text (UTF-32 on Linux);
// convert between them with Vek::A2BT (veklib/a2bt.h). The operations follow the familiar CString
// shape: positions and lengths are `int`, a position out of range never crashes (it is clamped, or
// the operation answers -1 / does nothing), a null `const T*` is the empty text. Case folding and
// white space are ASCII only, so results never depend on the process locale.
//
// A CStringT is a plain value: copies are independent. Like any std::string it is not safe to
// modify one object from two threads at once; distinct objects may be used on distinct threads.
// For secrets use Vek::CSensitiveStringT (veklib/sensitive_string.h), which wipes its buffer.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "veklib/utf8.h"

namespace Vek {

template <typename T>
class CStringT;

namespace detail {

template <typename T>
constexpr bool IsAsciiSpace(T c) {
  return c == T(' ') || c == T('\t') || c == T('\n') || c == T('\r') || c == T('\v') || c == T('\f');
}
template <typename T>
constexpr T AsciiLower(T c) {
  return (c >= T('A') && c <= T('Z')) ? static_cast<T>(c - T('A') + T('a')) : c;
}
template <typename T>
constexpr T AsciiUpper(T c) {
  return (c >= T('a') && c <= T('z')) ? static_cast<T>(c - T('a') + T('A')) : c;
}
template <typename T>
constexpr std::basic_string_view<T> ViewOf(const T* text) {
  return text == nullptr ? std::basic_string_view<T>() : std::basic_string_view<T>(text);
}
constexpr int ClampToInt(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// printf-style formatting. Answers false (and leaves `out` unchanged) when the format cannot be
// applied (an encoding error, say). The wide form follows the C library: "%ls" for a wide text,
// "%s" for a narrow one.
bool VFormatAppend(std::string& out, const char* format, va_list args);
bool VFormatAppend(std::wstring& out, const wchar_t* format, va_list args);

// The printf-style members. Only the narrow form carries the compiler's format check.
template <typename T>
class CStringFormat;

template <>
class CStringFormat<char> {
 public:
  // Replaces the text with the formatted one; false (text unchanged) on a format error.
  bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool FormatV(const char* format, va_list args);
  bool AppendFormatV(const char* format, va_list args);

 private:
  std::string& Text();
};

template <>
class CStringFormat<wchar_t> {
 public:
  bool Format(const wchar_t* format, ...);
  bool AppendFormat(const wchar_t* format, ...);
  bool FormatV(const wchar_t* format, va_list args);
  bool AppendFormatV(const wchar_t* format, va_list args);

 private:
  std::wstring& Text();
};

}  // namespace detail

template <typename T>
class CStringT : public detail::CStringFormat<T> {
 public:
  using XCHAR = T;
  using StringType = std::basic_string<T>;
  using ViewType = std::basic_string_view<T>;

  CStringT() = default;
  CStringT(const T* text) : s_(detail::ViewOf(text)) {}  // NOLINT: implicit on purpose
  // The first `length` characters of `text` (a negative length counts as 0).
  CStringT(const T* text, int length) {
    if (text != nullptr && length > 0) s_.assign(text, static_cast<size_t>(length));
  }
  CStringT(ViewType text) : s_(text) {}             // NOLINT
  CStringT(const StringType& text) : s_(text) {}    // NOLINT
  CStringT(StringType&& text) : s_(std::move(text)) {}  // NOLINT
  explicit CStringT(T ch, int repeat = 1) : s_(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}

  CStringT& operator=(const T* text) {
    s_.assign(detail::ViewOf(text));
    return *this;
  }
  CStringT& operator=(ViewType text) {
    s_.assign(text);
    return *this;
  }
  CStringT& operator=(const StringType& text) {
    s_ = text;
    return *this;
  }
  CStringT& operator=(StringType&& text) {
    s_ = std::move(text);
    return *this;
  }

  // Size and access.
  int GetLength() const { return detail::ClampToInt(s_.size()); }
  size_t size() const { return s_.size(); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  const T* GetString() const { return s_.c_str(); }
  const T* c_str() const { return s_.c_str(); }
  const StringType& str() const { return s_; }
  ViewType view() const { return ViewType(s_); }
  explicit operator StringType() const { return s_; }
  // The character at `index`, or 0 when out of range.
  T GetAt(int index) const { return InRange(index) ? s_[static_cast<size_t>(index)] : T(0); }
  T operator[](int index) const { return GetAt(index); }
  // Sets the character at `index`; ignored when out of range.
  void SetAt(int index, T ch) {
    if (InRange(index)) s_[static_cast<size_t>(index)] = ch;
  }

  // Comparison: <0, 0, >0 by code unit.
  int Compare(ViewType other) const { return view().compare(other); }
  int Compare(const T* other) const { return Compare(detail::ViewOf(other)); }
  int Compare(const CStringT& other) const { return Compare(other.view()); }
  int CompareNoCase(ViewType other) const {
    const size_t n = std::min(s_.size(), other.size());
    for (size_t i = 0; i < n; ++i) {
      const T a = detail::AsciiLower(s_[i]);
      const T b = detail::AsciiLower(other[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    return s_.size() == other.size() ? 0 : (s_.size() < other.size() ? -1 : 1);
  }
  int CompareNoCase(const T* other) const { return CompareNoCase(detail::ViewOf(other)); }
  int CompareNoCase(const CStringT& other) const { return CompareNoCase(other.view()); }
  bool StartsWith(ViewType prefix) const { return view().starts_with(prefix); }
  bool EndsWith(ViewType suffix) const { return view().ends_with(suffix); }

  // Searching: the position found, or -1. A negative start counts as 0.
  int Find(T ch, int start = 0) const { return Pos(s_.find(ch, Start(start))); }
  int Find(ViewType sub, int start = 0) const {
    if (start > GetLength()) return -1;
    return Pos(s_.find(sub, Start(start)));
  }
  int Find(const T* sub, int start = 0) const { return Find(detail::ViewOf(sub), start); }
  int Find(const CStringT& sub, int start = 0) const { return Find(sub.view(), start); }
  int ReverseFind(T ch) const { return Pos(s_.rfind(ch)); }
  int FindOneOf(const T* chars) const {
    ViewType set = detail::ViewOf(chars);
    return set.empty() ? -1 : Pos(s_.find_first_of(set));
  }

  // Extraction; arguments are clamped to the text.
  CStringT Mid(int first) const { return Mid(first, GetLength()); }
  CStringT Mid(int first, int count) const {
    if (first < 0) first = 0;
    if (count <= 0 || first >= GetLength()) return CStringT();
    return CStringT(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
  }
  CStringT Left(int count) const { return Mid(0, count); }
  CStringT Right(int count) const {
    if (count <= 0) return CStringT();
    const int len = GetLength();
    return count >= len ? *this : Mid(len - count, count);
  }
  // The next token of `delimiters` from `start`; `start` moves past it and becomes -1 (with an empty
  // answer) when no token is left. Runs of delimiters are skipped.
  CStringT Tokenize(const T* delimiters, int& start) const {
    ViewType delims = detail::ViewOf(delimiters);
    if (start < 0 || start >= GetLength()) {
      start = -1;
      return CStringT();
    }
    size_t from = s_.find_first_not_of(delims, static_cast<size_t>(start));
    if (from == StringType::npos) {
      start = -1;
      return CStringT();
    }
    size_t to = s_.find_first_of(delims, from);
    if (to == StringType::npos) to = s_.size();
    start = detail::ClampToInt(to < s_.size() ? to + 1 : to);
    return CStringT(s_.substr(from, to - from));
  }

  // In-place changes; each answers the string itself.
  CStringT& MakeLower() {
    for (T& c : s_) c = detail::AsciiLower(c);
    return *this;
  }
  CStringT& MakeUpper() {
    for (T& c : s_) c = detail::AsciiUpper(c);
    return *this;
  }
  CStringT& TrimLeft() {
    size_t i = 0;
    while (i < s_.size() && detail::IsAsciiSpace(s_[i])) ++i;
    s_.erase(0, i);
    return *this;
  }
  CStringT& TrimRight() {
    size_t n = s_.size();
    while (n > 0 && detail::IsAsciiSpace(s_[n - 1])) --n;
    s_.resize(n);
    return *this;
  }
  CStringT& Trim() { return TrimRight().TrimLeft(); }
  // Trims every character of `chars` from both ends.
  CStringT& Trim(const T* chars) {
    ViewType set = detail::ViewOf(chars);
    const size_t last = s_.find_last_not_of(set);
    if (last == StringType::npos) {
      s_.clear();
    } else {
      s_.resize(last + 1);
      s_.erase(0, s_.find_first_not_of(set));
    }
    return *this;
  }
  CStringT& Trim(T ch) {
    const T set[2] = {ch, T(0)};
    return Trim(set);
  }

  // Replacements answer how many were made.
  int Replace(T from, T to) {
    int n = 0;
    for (T& c : s_) {
      if (c == from) {
        c = to;
        ++n;
      }
    }
    return n;
  }
  int Replace(ViewType from, ViewType to) {
    if (from.empty()) return 0;
    int n = 0;
    size_t pos = 0;
    while ((pos = s_.find(from, pos)) != StringType::npos) {
      s_.replace(pos, from.size(), to);
      pos += to.size();
      ++n;
    }
    return n;
  }
  int Replace(const T* from, const T* to) { return Replace(detail::ViewOf(from), detail::ViewOf(to)); }
  int Remove(T ch) {
    const size_t before = s_.size();
    std::erase(s_, ch);
    return detail::ClampToInt(before - s_.size());
  }
  // Inserts at `index` (clamped to the text); answers the new length.
  int Insert(int index, ViewType text) {
    s_.insert(ClampPos(index), text);
    return GetLength();
  }
  int Insert(int index, const T* text) { return Insert(index, detail::ViewOf(text)); }
  int Insert(int index, T ch) { return Insert(index, ViewType(&ch, 1)); }
  // Deletes up to `count` characters from `index`; answers the new length.
  int Delete(int index, int count = 1) {
    if (index >= 0 && count > 0 && index < GetLength()) s_.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
  }

  // Appending.
  CStringT& Append(ViewType text) {
    s_.append(text);
    return *this;
  }
  CStringT& Append(const T* text) { return Append(detail::ViewOf(text)); }
  CStringT& Append(const T* text, int length) {
    if (text != nullptr && length > 0) s_.append(text, static_cast<size_t>(length));
    return *this;
  }
  CStringT& Append(const CStringT& text) { return Append(text.view()); }
  CStringT& AppendChar(T ch) {
    s_.push_back(ch);
    return *this;
  }
  CStringT& operator+=(const CStringT& text) { return Append(text.view()); }
  CStringT& operator+=(const T* text) { return Append(text); }
  CStringT& operator+=(ViewType text) { return Append(text); }
  CStringT& operator+=(T ch) { return AppendChar(ch); }

  friend CStringT operator+(const CStringT& a, const CStringT& b) { return CStringT(a.s_ + b.s_); }
  friend CStringT operator+(const CStringT& a, const T* b) {
    CStringT r(a);
    r.Append(b);
    return r;
  }
  friend CStringT operator+(const T* a, const CStringT& b) {
    CStringT r(a);
    r.Append(b);
    return r;
  }
  friend CStringT operator+(const CStringT& a, T b) {
    CStringT r(a);
    r.AppendChar(b);
    return r;
  }

  friend bool operator==(const CStringT& a, const CStringT& b) { return a.s_ == b.s_; }
  friend bool operator==(const CStringT& a, const T* b) { return a.view() == detail::ViewOf(b); }
  friend auto operator<=>(const CStringT& a, const CStringT& b) { return a.view() <=> b.view(); }
  friend auto operator<=>(const CStringT& a, const T* b) { return a.view() <=> detail::ViewOf(b); }

 private:
  friend class detail::CStringFormat<T>;

  bool InRange(int index) const { return index >= 0 && static_cast<size_t>(index) < s_.size(); }
  size_t Start(int start) const { return start < 0 ? 0 : static_cast<size_t>(start); }
  size_t ClampPos(int index) const {
    if (index < 0) return 0;
    return std::min(static_cast<size_t>(index), s_.size());
  }
  static int Pos(size_t pos) { return pos == StringType::npos ? -1 : detail::ClampToInt(pos); }

  StringType s_;
};

using CStringA = CStringT<char>;
using CStringW = CStringT<wchar_t>;

// Streams the text; wide text is written as UTF-8 (so it can go into WLOG).
inline std::ostream& operator<<(std::ostream& os, const CStringT<char>& text) { return os << text.view(); }
inline std::ostream& operator<<(std::ostream& os, const CStringT<wchar_t>& text) {
  return os << WideToUtf8(text.view());
}

}  // namespace Vek

template <typename T>
struct std::hash<Vek::CStringT<T>> {
  size_t operator()(const Vek::CStringT<T>& text) const noexcept {
    return std::hash<std::basic_string_view<T>>()(text.view());
  }
};
