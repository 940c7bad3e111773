/*
 * Implements the printf-style members for narrow and wide strings. The variadic forms only wrap
 * their arguments for the va_list forms, which rely on the two VFormatAppend overloads. Those
 * build the whole result in separate storage and touch the target only on success, so a failure
 * leaves the text as it was.
 */
#include "veklib/cstring.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace Vek::detail {

// Formats twice, first to measure and then to write. Each pass uses its own va_copy, since
// vsnprintf leaves the list it was given unusable for another pass.
bool VFormatAppend(std::string& out, const char* format, va_list args) {
  if (format == nullptr) return false;
  va_list probe;
  va_copy(probe, args);
  const int needed = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (needed < 0) return false;
  if (needed == 0) return true;
  // One extra character holds the terminator that vsnprintf writes: for "123", needed is 3, the
  // buffer is 4, and the resize below drops it back to 3.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  va_list again;
  va_copy(again, args);
  const int written = std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  if (written != needed) return false;
  text.resize(static_cast<size_t>(written));
  out += text;
  return true;
}

bool VFormatAppend(std::wstring& out, const wchar_t* format, va_list args) {
  if (format == nullptr) return false;
  // vswprintf cannot report the length it needs; a wide memory stream grows by itself.
  wchar_t* buffer = nullptr;
  size_t length = 0;
  FILE* stream = ::open_wmemstream(&buffer, &length);
  if (stream == nullptr) return false;
  va_list copy;
  va_copy(copy, args);
  const int written = std::vfwprintf(stream, format, copy);
  va_end(copy);
  // Closing flushes the stream and settles buffer and length, so both are read only afterwards.
  // The buffer belongs to the caller and is freed on success and failure alike.
  const bool closed = std::fclose(stream) == 0;
  const bool ok = written >= 0 && closed && buffer != nullptr;
  if (ok) out.append(buffer, length);
  std::free(buffer);
  return ok;
}

// The downcast holds only because CStringT<T> derives from CStringFormat<T>; a CStringFormat must
// not exist on its own.
std::string& CStringFormat<char>::Text() { return static_cast<CStringT<char>*>(this)->s_; }
std::wstring& CStringFormat<wchar_t>::Text() { return static_cast<CStringT<wchar_t>*>(this)->s_; }

// Formatting into a local first lets an argument point into this string's own text, as in
// s.Format("%s!", s.c_str()).
bool CStringFormat<char>::FormatV(const char* format, va_list args) {
  std::string text;
  if (!VFormatAppend(text, format, args)) return false;
  Text() = std::move(text);
  return true;
}

bool CStringFormat<char>::AppendFormatV(const char* format, va_list args) {
  return VFormatAppend(Text(), format, args);
}

bool CStringFormat<char>::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool CStringFormat<char>::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormatV(format, args);
  va_end(args);
  return ok;
}

bool CStringFormat<wchar_t>::FormatV(const wchar_t* format, va_list args) {
  std::wstring text;
  if (!VFormatAppend(text, format, args)) return false;
  Text() = std::move(text);
  return true;
}

bool CStringFormat<wchar_t>::AppendFormatV(const wchar_t* format, va_list args) {
  return VFormatAppend(Text(), format, args);
}

bool CStringFormat<wchar_t>::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool CStringFormat<wchar_t>::AppendFormat(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormatV(format, args);
  va_end(args);
  return ok;
}

}  // namespace Vek::detail
