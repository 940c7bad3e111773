#include "wNet/request/log_masking.h"

#include "wNet/request/key_index.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace wNet::log_masking {

namespace {

constexpr size_t npos = std::string::npos;

constexpr const std::array<unsigned char, 256>& kFold = wNet::kAsciiFold;

char Lower(char c) { return static_cast<char>(kFold[static_cast<unsigned char>(c)]); }

bool EqualNoCase(const char* a, const char* b, size_t n) { return wNet::EqualNoCaseAscii(a, b, n); }

// Position of `needle` in `data[0, size)` at or after `from`; with `noCase`, ASCII letters are
// compared without regard to case. Sixteen candidate positions are tested at once against the
// needle's first and last byte, and only where both match is the whole needle compared: no
// per-call set-up, and text that holds neither byte is passed at a few instructions per 16 bytes.
size_t FindIn(const char* data, size_t size, std::string_view needle, size_t from, bool noCase) {
  const size_t n = needle.size();
  if (n == 0 || size < n || from > size - n) return npos;
  const size_t last = size - n;  // the last position a match can start at
  const auto firstByte = static_cast<unsigned char>(needle[0]);
  const auto lastByte = static_cast<unsigned char>(needle[n - 1]);
  auto isLetter = [](unsigned char c) { return kFold[c] >= 'a' && kFold[c] <= 'z'; };
  // A letter compared without regard to case is matched as (byte | 0x20) == its lower case: only
  // its two cases map there.
  const bool foldFirst = noCase && isLetter(firstByte);
  const bool foldLast = noCase && isLetter(lastByte);
  const unsigned char wantFirst = foldFirst ? kFold[firstByte] : firstByte;
  const unsigned char wantLast = foldLast ? kFold[lastByte] : lastByte;
  auto matchesAt = [&](size_t at) {
    return noCase ? EqualNoCase(data + at, needle.data(), n) : std::memcmp(data + at, needle.data(), n) == 0;
  };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i firstVec = _mm_set1_epi8(static_cast<char>(wantFirst));
  const __m128i lastVec = _mm_set1_epi8(static_cast<char>(wantLast));
  const __m128i firstFold = _mm_set1_epi8(foldFirst ? 0x20 : 0);
  const __m128i lastFold = _mm_set1_epi8(foldLast ? 0x20 : 0);
  for (; i + 15 <= last; i += 16) {
    const __m128i heads = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), firstFold);
    const __m128i tails =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1)), lastFold);
    auto candidates = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firstVec), _mm_cmpeq_epi8(tails, lastVec))));
    while (candidates != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(candidates));
      if (matchesAt(at)) return at;
      candidates &= candidates - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    const auto head = static_cast<unsigned char>(data[i]);
    if ((foldFirst ? kFold[head] : head) == wantFirst && matchesAt(i)) return i;
  }
  return npos;
}

// Position of `needle` in `text` at or after `from`, compared without regard to ASCII case.
size_t FindNoCase(const std::string& text, std::string_view needle, size_t from) {
  return FindIn(text.data(), text.size(), needle, from, true);
}

// Position of `needle` in `text` at or after `from` (exact bytes).
size_t FindExact(const std::string& text, std::string_view needle, size_t from) {
  return FindIn(text.data(), text.size(), needle, from, false);
}

// FindExact for a needle whose first byte is rare in text ("@", "%40"): the first byte is
// searched with memchr, which passes text that holds none faster still.
size_t FindRareStart(const std::string& text, std::string_view needle, size_t from) {
  if (needle.empty()) return npos;
  const char* data = text.data();
  const size_t size = text.size();
  while (from < size) {
    const void* hit = std::memchr(data + from, needle[0], size - from);
    if (hit == nullptr) return npos;
    const auto at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (needle.size() <= size - at && std::memcmp(data + at + 1, needle.data() + 1, needle.size() - 1) == 0) return at;
    from = at + 1;
  }
  return npos;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Replaces a set of spans of a text in one pass. Spans are given in text order, each starting at
// or after the end of the previous one, in the coordinates of the text as it was when the edit
// began; Finish builds the new text once, however many spans there are.
// The buffer a SpanEditor builds into comes from, and goes back to, one spare per thread, so that
// a text edited step after step allocates nothing; a spare grown beyond this is let go.
constexpr size_t kMaxSpareBytes = 64 * 1024;
thread_local std::string t_spare;

class SpanEditor {
 public:
  explicit SpanEditor(std::string& text) : text_(text) {}
  ~SpanEditor() {
    out_.clear();
    if (out_.capacity() <= kMaxSpareBytes && out_.capacity() > t_spare.capacity()) t_spare.swap(out_);
  }
  SpanEditor(const SpanEditor&) = delete;
  SpanEditor& operator=(const SpanEditor&) = delete;

  void Replace(size_t begin, size_t end, std::string_view replacement) {
    if (!edited_) {
      out_.swap(t_spare);
      out_.clear();
      out_.reserve(text_.size() + text_.size() / 4 + 64);  // room for values shorter than their stars
      edited_ = true;
    }
    out_.append(text_, copied_, begin - copied_);
    out_.append(replacement);
    copied_ = end;
  }

  void Finish() {
    if (!edited_) return;
    out_.append(text_, copied_, npos);
    text_.swap(out_);
  }

 private:
  std::string& text_;
  std::string out_;
  size_t copied_ = 0;
  bool edited_ = false;
};

// End of a plain-mode value that starts at `start`.
size_t PlainValueEnd(const std::string& text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '&' || c == '\'' || c == '"' || c == '\x07') return i;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i;
  }
  return text.size();
}

// End of a header-mode value that starts at `start`: the next ";", else the end of the line. A
// ";" on a later line does not count, or the span would swallow the start of the next line (a
// header name) and leave that line's value unmasked.
size_t HeaderValueEnd(const std::string& text, size_t start) {
  size_t lineEnd = text.find("\r\n", start);
  if (lineEnd == npos) lineEnd = text.size();
  const void* semicolon = std::memchr(text.data() + start, ';', lineEnd - start);
  return semicolon != nullptr ? static_cast<size_t>(static_cast<const char*>(semicolon) - text.data()) : lineEnd;
}

// Replaces the text between the first `open` and the first `close` after it.
void ReplaceBetween(std::string& text, const char* open, const char* close, const char* replacement) {
  size_t begin = text.find(open);
  if (begin == npos) return;
  begin += std::strlen(open);
  size_t end = text.find(close, begin);
  if (end == npos) return;
  text.replace(begin, end - begin, replacement);
}

// Masks the value of every cookie in "Cookie:" lines, or the value of the cookie that a
// "Set-Cookie:" line sets; the names stay readable.
void MaskCookieLines(std::string& text, std::string_view name) {
  const bool setCookie = name[0] == 'S';
  size_t pos = 0;
  while ((pos = FindNoCase(text, name, pos)) != npos) {
    // "Cookie:" inside "Set-Cookie:" is handled by the "Set-Cookie:" pass.
    if (!setCookie && pos >= 4 && EqualNoCase(text.data() + pos - 4, "Set-", 4)) {
      pos += name.size();
      continue;
    }
    size_t i = pos + name.size();
    size_t lineEnd = text.find_first_of("\r\n", i);
    if (lineEnd == npos) lineEnd = text.size();
    while (i < lineEnd) {
      size_t eq = text.find('=', i);
      if (eq == npos || eq >= lineEnd) break;
      size_t valueEnd = text.find(';', eq + 1);
      if (valueEnd == npos || valueEnd > lineEnd) valueEnd = lineEnd;
      if (valueEnd > eq + 1) {
        text.replace(eq + 1, valueEnd - eq - 1, kStars);
        lineEnd = lineEnd - (valueEnd - eq - 1) + std::strlen(kStars);
        valueEnd = eq + 1 + std::strlen(kStars);
      }
      if (setCookie) break;  // attributes after the first pair carry nothing secret
      i = valueEnd + 1;
    }
    pos = lineEnd;
  }
}

// Keys of query and form pairs whose values are secrets, lower case and decoded.
constexpr std::string_view kSecretPairKeys[] = {"access_token", "accesstoken",   "refresh_token", "id_token",
                                                "password",     "passwd",        "client_secret", "code",
                                                "license_key"};

// Names of JSON members whose values are secrets, lower case and decoded.
constexpr std::string_view kSecretJsonKeys[] = {"password",      "passwd",   "access_token",  "accesstoken",
                                                "refresh_token", "id_token", "client_secret", "authorization",
                                                "token",         "secret",   "apikey"};

// The characters (lower case) that open a secret JSON name.
constexpr std::array<bool, 256> kOpensSecretJsonKey = [] {
  std::array<bool, 256> opens{};
  for (const std::string_view key : kSecretJsonKeys) opens[static_cast<unsigned char>(key[0])] = true;
  return opens;
}();

// The longest key text worth decoding: every secret key fits with each character percent- or
// \u-escaped.
constexpr size_t kMaxEncodedKey = 6 * 16;

// The longest decoded secret key; a longer decoded key is no secret of ours.
constexpr size_t kMaxDecodedKey = 16;

// A decoded, lower-cased key, held without allocation; longer keys are refused as they grow.
class DecodedKey {
 public:
  void Clear() { size_ = 0; }
  [[nodiscard]] bool Push(char c) {
    if (size_ == kMaxDecodedKey) return false;
    chars_[size_++] = Lower(c);
    return true;
  }
  std::string_view View() const { return {chars_.data(), size_}; }

 private:
  std::array<char, kMaxDecodedKey> chars_{};
  size_t size_ = 0;
};

template <size_t N>
bool IsSecret(std::string_view decodedLower, const std::string_view (&keys)[N]) {
  for (const std::string_view key : keys)
    if (key == decodedLower) return true;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPairKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '_' ||
         c == '-' || c == '.' || c == '+' || c == '[' || c == ']';
}

// End of the value of a query or form pair: the next "&", blank or control byte. Quotes do not
// end it: a value may hold them.
size_t PairValueEnd(const std::string& text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&' || c == ' ' || c < 0x20 || c == 0x7F) return i;
  }
  return text.size();
}

// Masks the value of every "key=value" pair (query, form body, Location, redirect text) whose key
// is a secret key, whatever its case and percent-encoding: "Access_Token=", "access%5Ftoken=".
// A masked value ends at a byte that cannot be part of a key, so what follows it is read as if
// nothing had been replaced: all spans are found on the text as given and replaced at once.
void MaskSecretPairs(std::string& text) {
  SpanEditor editor(text);
  DecodedKey key;
  for (size_t eq = text.find('='); eq != npos; eq = text.find('=', eq + 1)) {
    size_t begin = eq;
    while (begin > 0 && eq - begin < kMaxEncodedKey && IsPairKeyChar(text[begin - 1])) --begin;
    if (begin == eq || (begin > 0 && IsPairKeyChar(text[begin - 1]))) continue;
    key.Clear();
    bool fits = true;
    for (size_t i = begin; i < eq && fits; ++i) {
      char c = text[i];
      if (c == '%' && i + 2 < eq && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
        c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else if (c == '+') {
        c = ' ';
      }
      fits = key.Push(c);
    }
    if (!fits || !IsSecret(key.View(), kSecretPairKeys)) continue;
    const size_t end = PairValueEnd(text, eq + 1);
    if (end == eq + 1) continue;
    editor.Replace(eq + 1, end, kStars);
    eq = end - 1;
  }
  editor.Finish();
}

// Decodes the JSON string whose opening quote is at `quote`; the closing quote's position goes to
// `close`. False when the string does not end within kMaxEncodedKey characters or decodes to more
// than any secret name holds (no name of ours).
bool DecodeJsonKey(const std::string& text, size_t quote, DecodedKey& key, size_t& close) {
  key.Clear();
  // Most strings are no name of ours: an unescaped first character that opens no secret name
  // settles it.
  if (quote + 1 < text.size() && text[quote + 1] != '\\' && !kOpensSecretJsonKey[kFold[static_cast<unsigned char>(text[quote + 1])]])
    return false;
  for (size_t i = quote + 1; i < text.size() && i - quote <= kMaxEncodedKey; ++i) {
    const char c = text[i];
    if (c == '"') {
      close = i;
      return true;
    }
    if (c != '\\') {
      if (!key.Push(c)) return false;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char e = text[++i];
    if (e == 'u') {
      if (i + 4 >= text.size()) return false;
      int code = 0;
      for (int k = 1; k <= 4; ++k) {
        const int h = HexValue(text[i + k]);
        if (h < 0) return false;
        code = code * 16 + h;
      }
      i += 4;
      if (!key.Push(code < 0x80 ? static_cast<char>(code) : '?')) return false;
    } else if (!key.Push(e)) {
      return false;
    }
  }
  return false;
}

// End of a JSON string whose contents start at `start`: the next quote not escaped by a
// backslash, or the end of the text.
size_t JsonStringEnd(const std::string& text, size_t start) {
  size_t i = start;
  while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
  return i < text.size() ? i : text.size();
}

// End of a JSON value that is not a string, starting at `start`: a number or literal, or a nested
// object or array (brackets counted, strings inside skipped), or the end of the text.
size_t JsonOtherValueEnd(const std::string& text, size_t start) {
  if (start < text.size() && (text[start] == '{' || text[start] == '[')) {
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = JsonStringEnd(text, i + 1);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  // A number or literal: its own characters only, so a malformed value never swallows the name
  // of a following member.
  size_t i = start;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'z') ||
                             (text[i] >= 'A' && text[i] <= 'Z') || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    ++i;
  return i;
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the value of every JSON member whose name is a secret name, whatever its case and however
// its name is escaped ("p\u0061ssword"): the contents of a string, or the whole of any other
// value (a number, an object). Every quote is tried as the start of a name, so a text that starts
// inside a string (a body cut into pieces) is masked too. The search goes on from the end of a
// masked value, which the replacement does not change, so all spans are replaced at once.
void MaskSecretJsonMembers(std::string& text) {
  SpanEditor editor(text);
  DecodedKey key;
  for (size_t quote = text.find('"'); quote != npos; quote = text.find('"', quote + 1)) {
    size_t close = 0;
    if (!DecodeJsonKey(text, quote, key, close)) continue;
    if (!IsSecret(key.View(), kSecretJsonKeys)) continue;
    size_t i = close + 1;
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    size_t end = 0;
    if (text[i] == '"') {
      start = i + 1;
      end = JsonStringEnd(text, start);
    } else {
      end = JsonOtherValueEnd(text, start);
    }
    if (end > start) editor.Replace(start, end, kStars);
    quote = end > 0 ? end - 1 : 0;
  }
  editor.Finish();
}

// Masks the member `needle` (a secret name between \" quotes) of JSON carried inside a JSON
// string, where every quote is written \": the value ends at the next \" that is not itself an
// escaped backslash followed by a quote (\\\").
void MaskSecretEscapedJsonMember(std::string& text, std::string_view needle) {
  size_t pos = 0;
  while ((pos = FindNoCase(text, needle, pos)) != npos) {
    size_t i = pos + needle.size();
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      pos += needle.size();
      continue;
    }
    ++i;
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    size_t start = i;
    size_t end = text.size();
    if (text.compare(i, 2, "\\\"") == 0) {
      start = i + 2;
      for (size_t k = start; k + 1 < text.size(); ++k) {
        if (text[k] == '\\' && text[k + 1] == '"' && (k == start || text[k - 1] != '\\')) {
          end = k;
          break;
        }
      }
    } else {
      end = JsonOtherValueEnd(text, start);
    }
    if (end > start) text.replace(start, end - start, kStars);
    pos = start + std::strlen(kStars);
  }
}

// Replaces every "/"-delimited segment (with its leading "/") that holds `needle` by "*****".
// Segments are read on the text as given: a replacement holds no "/" and no needle, so the
// segments after it are those of the original text.
void MaskSegmentsHolding(std::string& text, std::string_view needle) {
  size_t hit = FindRareStart(text, needle, 0);
  if (hit == npos) return;
  SpanEditor editor(text);
  while (hit != npos) {
    const size_t slash = text.rfind('/', hit);
    const size_t begin = slash == npos ? 0 : slash;
    size_t end = text.find('/', hit);
    if (end == npos) end = text.size();
    editor.Replace(begin, end, kStars);
    hit = end < text.size() ? FindRareStart(text, needle, end) : npos;
  }
  editor.Finish();
}

// ---------------------------------------------------------------------------------------------
// The masking table as data. Every step is one operation in the order the rules give; a step
// whose key does not occur in the text is skipped. Replacements are stars only and no key holds
// a star, so masking never makes a key appear: one scan of the text before the first step tells
// every step that can be skipped.

enum class Op : uint8_t {
  kValue,             // ReplaceValue(key, replacement, header)
  kHeaderLine,        // ReplaceHeaderLineValue(key without its ":")
  kJsonMembers,       // secret JSON members, whatever their escaping (no key)
  kEscapedJsonMember, // one secret member of JSON inside a JSON string
  kSecretPairs,       // secret query and form pairs, whatever their encoding (no key)
  kCookieLines,       // the cookie values of "Set-Cookie:" or "Cookie:" lines
  kEmailSegments,     // ReplaceEmailUrlPII (no key)
  kBetween,           // the text between key and `close`
  kServiceAddress,    // the address after the service scheme's port
};

struct StepSpec {
  Op op;
  const char* key = nullptr;  // what the step looks for; null when it scans by itself
  const char* replacement = kStars;
  bool header = false;  // header mode of kValue
  bool noCase = false;  // the key is compared without regard to case
  const char* onlyIfStartsWith = nullptr;
  const char* close = nullptr;  // kBetween only
};

StepSpec Value(const char* key, bool header = false, const char* replacement = kStars) {
  return StepSpec{Op::kValue, key, replacement, header};
}

using wNet::KeyIndex;
using wNet::Presence;

struct Step {
  StepSpec spec;
  std::string key;  // the text looked for (for kHeaderLine the name with its ":")
  int keyIndex = -1;  // -1: the step always runs
};

// The steps of one type of text, in order, with the keys they look for and the steps that run
// whatever the text holds.
struct StepList {
  std::vector<Step> steps;
  Presence keys;
  std::vector<const Step*> unkeyed;  // filled once the list is complete
};

// The table for each type of text, in the order its rules apply.
class MaskingTable {
 public:
  MaskingTable() {
    // Every type, first.
    Add(common_, {Value("wak=", true), Value("pak=", true), Value("wpk=", true), Value("wmk=", true),
                  Value("qx_aid=", true), Value("localIP="), Value("nm=\""), Value("\"uniq\":\""),
                  Value("wpnsTk=", true), Value("QX-SESS-KEY=", true)});
    // Credentials in any text: header lines, JSON members, query and form pairs, cookies.
    Add(common_, {StepSpec{Op::kHeaderLine, "Proxy-Authorization"}, StepSpec{Op::kHeaderLine, "Authorization"},
                  StepSpec{Op::kHeaderLine, "X-Api-Key"}, StepSpec{Op::kHeaderLine, "X-Auth-Token"},
                  StepSpec{Op::kHeaderLine, "Token"}, StepSpec{Op::kJsonMembers}});
    for (const std::string_view name : kSecretJsonKeys) {
      escapedNames_.push_back("\\\"" + std::string(name) + "\\\"");
    }
    for (const std::string& needle : escapedNames_) {
      StepSpec spec{Op::kEscapedJsonMember, needle.c_str()};
      spec.noCase = true;
      Add(common_, {spec});
    }
    Add(common_, {StepSpec{Op::kSecretPairs}, Value("access_token="), Value("accesstoken="),
                  Value("accessToken="), Value("refresh_token="), Value("password=")});
    StepSpec setCookie{Op::kCookieLines, "Set-Cookie:"};
    setCookie.noCase = true;
    StepSpec cookie{Op::kCookieLines, "Cookie:"};
    cookie.noCase = true;
    Add(common_, {setCookie, cookie});

    Add(dataOut_, {Value("name=\"password\"\r\n\r\n"), Value("license_key="),
                   Value("name=\"license_key\"\r\n\r\n"), Value("name=\"email\"\r\n\r\n"),
                   Value("name=\"mn\"\r\n\r\n"), Value("name=\"deviceId\"\r\n\r\n"),
                   Value("name=\"access_token\"\r\n\r\n"), Value("name=\"accesstoken\"\r\n\r\n"),
                   Value("name=\"accessToken\"\r\n\r\n"), Value("name=\"access_token\"\n\n"),
                   Value("name=\"accesstoken\"\n\n"), Value("name=\"accessToken\"\n\n"), Value("accesstoken="),
                   Value("accessToken="), Value("\"uuid\" : \""), Value("\"user_id\" : \""),
                   Value("\"user_id\":\""), Value("\"userId\":\""), Value("\"accountid\":\""),
                   Value("\"accountId\":\""), Value("\"account_id\":\""), Value("\"attendee_token\":\""),
                   Value("\"client_id\":\""), Value("\"device_id\":\""), Value("\"accesstoken\":\""),
                   Value("\"accessToken\":\""), Value("name=\"uname\"\r\n\r\n"), Value("\"jid\":\"", false, "****")});

    StepSpec postToken = Value("Token: ");
    postToken.onlyIfStartsWith = "POST ";
    StepSpec postLicense = Value("license_key=");
    postLicense.onlyIfStartsWith = "POST ";
    // Query tokens are masked for every method, not only for GET.
    Add(headerOut_, {Value("Bearer "), postToken, postLicense, Value("access_token="), Value("accesstoken="),
                     Value("accessToken="), Value("license_key="), Value("QX-SESS-KEY=", true, "******"),
                     Value("QX-CID: "), Value("QX-DID: "), Value("X-Auth-Wak: "), StepSpec{Op::kEmailSegments},
                     Value("user: "), Value("qx_jm_sign=", true), Value("x-qx-account-id: ")});

    StepSpec email{Op::kBetween, "<EMAIL>", "******"};
    email.close = "</EMAIL>";
    StepSpec name{Op::kBetween, "<N>", "******"};
    name.close = "</N>";
    Add(dataIn_, {StepSpec{Op::kServiceAddress, "tcp|pkg|rlb://"}, Value("Password"), email, name,
                  Value("\"UserID\":\""), Value("user_id="), Value("\"jid\":\"", false, "****")});

    StepSpec location{Op::kEmailSegments};
    location.onlyIfStartsWith = "Location";
    Add(headerIn_, {location, Value("cred=", true), Value("_qx_mtk_guid=", true), Value("qx_jm_sign=", true)});
    IndexUnkeyed();
  }

  const StepList& Common() const { return common_; }
  const StepList* ForType(curl_infotype type) const {
    switch (type) {
      case CURLINFO_DATA_OUT:
        return &dataOut_;
      case CURLINFO_HEADER_OUT:
        return &headerOut_;
      case CURLINFO_DATA_IN:
        return &dataIn_;
      case CURLINFO_HEADER_IN:
        return &headerIn_;
      default:
        return nullptr;
    }
  }
  const KeyIndex& Keys() const { return keys_; }

 private:
  void Add(StepList& list, std::initializer_list<StepSpec> specs) {
    for (const StepSpec& spec : specs) {
      Step step{spec, spec.key != nullptr ? spec.key : ""};
      if (spec.op == Op::kHeaderLine) step.key += ':';
      const bool noCase = spec.noCase || spec.op == Op::kHeaderLine;
      if (!step.key.empty()) step.keyIndex = keys_.Add(step.key, noCase);
      if (step.keyIndex >= 0) list.keys.set(static_cast<size_t>(step.keyIndex));
      list.steps.push_back(std::move(step));
    }
  }

  // The steps that run whatever the text holds, once every list is complete (the lists no longer
  // grow, so the pointers stay good).
  void IndexUnkeyed() {
    for (StepList* list : {&common_, &dataOut_, &headerOut_, &dataIn_, &headerIn_}) {
      for (const Step& step : list->steps)
        if (step.keyIndex < 0) list->unkeyed.push_back(&step);
    }
  }

  KeyIndex keys_;
  std::vector<std::string> escapedNames_;
  StepList common_;
  StepList dataOut_;
  StepList headerOut_;
  StepList dataIn_;
  StepList headerIn_;
};

const MaskingTable& Table() {
  static const MaskingTable* table = new MaskingTable();  // never destroyed: any thread may mask at exit
  return *table;
}

void RunStep(std::string& text, const Step& step);

// Runs every step of `steps` in order; a step whose key the scan did not find is passed over
// without a call (most steps of most texts).
void RunSteps(std::string& text, const StepList& list, const Presence& present) {
  // A text that holds none of the list's keys (most texts) runs only the steps that scan by
  // themselves, in their order.
  if ((present & list.keys).none()) {
    for (const Step* step : list.unkeyed) RunStep(text, *step);
    return;
  }
  for (const Step& step : list.steps) {
    if (step.keyIndex >= 0 && !present[static_cast<size_t>(step.keyIndex)]) continue;
    RunStep(text, step);
  }
}

void RunStep(std::string& text, const Step& step) {
  const StepSpec& spec = step.spec;
  if (spec.onlyIfStartsWith != nullptr && !StartsWith(text, spec.onlyIfStartsWith)) return;
  switch (spec.op) {
    case Op::kValue:
      ReplaceValue(text, spec.key, spec.replacement, spec.header);
      break;
    case Op::kHeaderLine:
      ReplaceHeaderLineValue(text, spec.key, spec.replacement);
      break;
    case Op::kJsonMembers:
      if (text.find('"') != npos) MaskSecretJsonMembers(text);
      break;
    case Op::kEscapedJsonMember:
      MaskSecretEscapedJsonMember(text, step.key);
      break;
    case Op::kSecretPairs:
      if (text.find('=') != npos) MaskSecretPairs(text);
      break;
    case Op::kCookieLines:
      MaskCookieLines(text, step.key);
      break;
    case Op::kEmailSegments:
      ReplaceEmailUrlPII(text);
      break;
    case Op::kBetween:
      ReplaceBetween(text, spec.key, spec.close, spec.replacement);
      break;
    case Op::kServiceAddress: {
      const size_t scheme = text.find(spec.key);
      if (scheme != npos && scheme + 14 <= text.size()) {
        const size_t port = text.find(":9090", scheme + 14);
        if (port != npos) text.replace(port + 5, npos, "******");
      }
      break;
    }
  }
}

}  // namespace

void ReplaceValue(std::string& text, const char* key, const char* replacement, bool headerMode) {
  if (key == nullptr || replacement == nullptr || *key == '\0') return;
  const std::string_view keyText(key);
  size_t pos = FindExact(text, keyText, 0);
  if (pos == npos) return;
  // The search for the next key starts after the value just masked, which the replacement does
  // not change: every value is found on the text as given and replaced in one pass.
  SpanEditor editor(text);
  while (pos != npos) {
    const size_t start = pos + keyText.size();
    const size_t end = headerMode ? HeaderValueEnd(text, start) : PlainValueEnd(text, start);
    editor.Replace(start, end, replacement);
    pos = FindExact(text, keyText, end);
  }
  editor.Finish();
}

void ReplaceEmailUrlPII(std::string& text) {
  if (text.empty()) return;
  // Encoded addresses first, then plain ones: the plain pass sees the segments the first pass
  // left, so a masked segment joins the one before it.
  MaskSegmentsHolding(text, "%40");
  MaskSegmentsHolding(text, "@");
}

void ReplaceHeaderLineValue(std::string& text, const char* name, const char* replacement) {
  if (name == nullptr || replacement == nullptr || *name == '\0') return;
  const std::string needle = std::string(name) + ":";
  const size_t replacementLen = std::strlen(replacement);
  size_t pos = 0;
  while ((pos = FindNoCase(text, needle, pos)) != npos) {
    size_t start = pos + needle.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = text.find_first_of("\r\n", start);
    if (end == npos) end = text.size();
    if (end > start) {
      text.replace(start, end - start, replacement);
      end = start + replacementLen;
    }
    pos = end;
  }
}

void RemoveSensitiveDataForLogging(std::string& text, curl_infotype type) {
  if (text.empty()) return;
  const MaskingTable& table = Table();
  const Presence present = table.Keys().Scan(text);
  RunSteps(text, table.Common(), present);
  if (const StepList* steps = table.ForType(type)) RunSteps(text, *steps, present);
}

}  // namespace wNet::log_masking
