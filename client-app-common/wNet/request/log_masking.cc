#include "wNet/request/log_masking.h"

#include "wNet/request/key_index.h"
#include "wNet/request/log_masking_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <initializer_list>
#include <limits>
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

// FindIn for a needle whose first byte is rare in text ("@", "%40"): the first byte is searched
// with memchr, which passes text that holds none faster still.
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

// A replaced span of a text: [begin, end) became `replacement` bytes.
struct Span {
  size_t begin;
  size_t end;
  size_t replacement;
};

// What the steps of the table look for by themselves: with a walk, the places TextScan lists (in
// the order of TextScan::List); without one, by searching the text.
enum class Byte {
  kEquals = TextScan::kEquals,        // '='
  kAt = TextScan::kAts,               // '@'
  kEncodedAt = TextScan::kEncodedAts,  // "%40"
  kJsonName = TextScan::kJsonNames,   // a quote that may open a secret JSON name (without a walk: any quote)
};

// Where the steps find what they look for in the text as it is now. Steps run one after another,
// each on the text the ones before it left. Without a walk (`Finder()`) every look searches the
// text. With a walk of the text as it was before the first step, a look takes the places the walk
// found and carries them through the edits made since: masking writes only stars, and no key and
// no byte looked for holds a star, so nothing masking writes is ever found, and what the walk
// found is still there unless an edit took it (an occurrence that overlaps a replaced span is
// gone, the others moved by the difference in length of the spans before them).
//
// One thread, one run of the steps.
class Finder {
 public:
  Finder() = default;
  explicit Finder(const TextScan& scan) : scan_(&scan) {}

  // The next occurrence at or after `from` of `key`, the table key number `keyIndex` (-1: not in
  // the walk), compared without regard to case with `noCase`.
  size_t NextKey(const std::string& text, int keyIndex, std::string_view key, bool noCase, size_t from) {
    if (scan_ == nullptr || keyIndex < 0) return FindIn(text.data(), text.size(), key, from, noCase);
    const bool resume = cursor_key_ == keyIndex && from >= cursor_from_;
    for (int hit = resume ? cursor_hit_ : scan_->FirstOf(static_cast<size_t>(keyIndex)); hit >= 0;
         hit = scan_->NextOf(hit)) {
      size_t at = 0;
      if (!ToCurrent(scan_->hit(hit).start, key.size(), at) || at < from) continue;
      cursor_key_ = keyIndex;
      cursor_hit_ = hit;
      cursor_from_ = from;
      return at;
    }
    cursor_key_ = -1;
    return npos;
  }

  // The next `which` at or after `from`.
  size_t NextByte(const std::string& text, Byte which, size_t from) {
    if (scan_ == nullptr) {
      switch (which) {
        case Byte::kJsonName:
          return text.find('"', from);
        case Byte::kEquals:
          return text.find('=', from);
        case Byte::kAt:
          return FindRareStart(text, "@", from);
        case Byte::kEncodedAt:
          return FindRareStart(text, "%40", from);
      }
      return npos;
    }
    const TextScan::Places places = scan_->places(static_cast<TextScan::List>(which));
    // A place is gone when an edit covers its first byte (a quote opening a JSON name, '@', '=') or
    // any byte of "%40".
    const size_t length = which == Byte::kEncodedAt ? 3 : 1;
    ByteCursor& cursor = byte_cursors_[static_cast<size_t>(which)];
    for (size_t k = from >= cursor.from ? cursor.index : 0; k < places.count; ++k) {
      size_t at = 0;
      if (!ToCurrent(places.at[k], length, at) || at < from) continue;
      cursor = ByteCursor{k, from};
      return at;
    }
    cursor = ByteCursor{places.count, from};
    return npos;
  }

  // A step replaced `spans` (in order, in the coordinates of the text it began with).
  void Edited(const std::vector<Span>& spans) {
    cursor_key_ = -1;
    for (ByteCursor& cursor : byte_cursors_) cursor = ByteCursor{};
    map_orig_ = 0;
    map_edit_ = 0;
    if (scan_ == nullptr || spans.empty()) return;
    if (!Merge(spans)) scan_ = nullptr;  // not expected: the looks search the text from here on
  }

 private:
  // A replaced span as the walk saw the text: [orig_begin, orig_end) of the walked text is now
  // `length` bytes that start at `begin` in the text as it is.
  struct Edit {
    size_t orig_begin;
    size_t orig_end;
    size_t begin;
    size_t length;
  };
  struct ByteCursor {
    size_t index = 0;
    size_t from = 0;
  };

  // Where the occurrence [orig, orig + length) of the walked text is now; false when an edit took
  // it. Looks mostly come in the order of the walk: the edit the last look stopped at is where the
  // next one starts.
  bool ToCurrent(size_t orig, size_t length, size_t& at) {
    if (edits_.empty()) {
      at = orig;
      return true;
    }
    // The first edit that ends after the occurrence starts (an insertion at its start lies before it).
    size_t next = orig >= map_orig_ ? map_edit_ : 0;
    while (next < edits_.size() && edits_[next].orig_end <= orig) ++next;
    map_orig_ = orig;
    map_edit_ = next;
    if (next < edits_.size() && edits_[next].orig_begin < orig + length) return false;
    if (next == 0) {
      at = orig;
      return true;
    }
    const Edit& before = edits_[next - 1];
    at = before.begin + before.length + (orig - before.orig_end);
    return true;
  }

  // Where the position `at` of the text as it is was in the walked text, for a position outside
  // the replaced spans or at one's edge; false inside one.
  bool ToWalked(size_t at, size_t& orig) const {
    const auto after = std::upper_bound(edits_.begin(), edits_.end(), at,
                                        [](size_t a, const Edit& e) { return a < e.begin; });
    if (after == edits_.begin()) {
      orig = at;
      return true;
    }
    const Edit& e = *(after - 1);
    if (at == e.begin) {
      orig = e.orig_begin;
      return true;
    }
    if (at < e.begin + e.length) return false;
    orig = e.orig_end + (at - e.begin - e.length);
    return true;
  }

  // Adds a step's spans to the edits: an earlier edit a span covers is part of it; one it only
  // partly covers cannot happen (false).
  bool Merge(const std::vector<Span>& spans) {
    merged_.clear();
    size_t k = 0;
    for (const Span& span : spans) {
      for (; k < edits_.size() && edits_[k].begin + edits_[k].length <= span.begin; ++k) merged_.push_back(edits_[k]);
      size_t origBegin = 0;
      size_t origEnd = 0;
      if (!ToWalked(span.begin, origBegin) || !ToWalked(span.end, origEnd)) return false;
      for (; k < edits_.size() && edits_[k].begin < span.end; ++k) {
        if (edits_[k].begin < span.begin || edits_[k].begin + edits_[k].length > span.end) return false;
      }
      merged_.push_back(Edit{origBegin, origEnd, span.begin, span.replacement});
    }
    for (; k < edits_.size(); ++k) merged_.push_back(edits_[k]);
    // The positions in the new text.
    size_t origDone = 0;
    size_t at = 0;
    for (Edit& e : merged_) {
      at += e.orig_begin - origDone;
      e.begin = at;
      at += e.length;
      origDone = e.orig_end;
    }
    edits_.swap(merged_);
    return true;
  }

  const TextScan* scan_ = nullptr;
  std::vector<Edit> edits_;
  std::vector<Edit> merged_;
  int cursor_key_ = -1;
  int cursor_hit_ = -1;
  size_t cursor_from_ = 0;
  std::array<ByteCursor, TextScan::kLists> byte_cursors_{};
  size_t map_orig_ = 0;  // the last occurrence ToCurrent looked at
  size_t map_edit_ = 0;  // and the first edit that ends after it
};

// Replaces a set of spans of a text in one pass. Spans are given in text order, each starting at
// or after the end of the previous one, in the coordinates of the text as it was when the edit
// began; Finish builds the new text once, however many spans there are, and tells the finder.
// The buffer a SpanEditor builds into comes from, and goes back to, one spare per thread, so that
// a text edited step after step allocates nothing; a spare grown beyond this is let go.
constexpr size_t kMaxSpareBytes = 64 * 1024;
thread_local std::string t_spare;
thread_local std::vector<Span> t_spans;

class SpanEditor {
 public:
  SpanEditor(std::string& text, Finder& finder) : text_(text), finder_(finder) { t_spans.clear(); }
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
    t_spans.push_back(Span{begin, end, replacement.size()});
  }

  void Finish() {
    if (!edited_) return;
    out_.append(text_, copied_, npos);
    text_.swap(out_);
    finder_.Edited(t_spans);
  }

 private:
  std::string& text_;
  Finder& finder_;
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

// The next ";" and the next CRLF of one text, kept between the values of one step (whose starts
// only grow), so that the text is read once whatever the number of values.
struct LineBreaks {
  size_t semicolon = 0;
  size_t crlf = 0;
  bool have_semicolon = false;
  bool have_crlf = false;
};

// End of a header-mode value that starts at `start`: the next ";", else the end of the line. A
// ";" on a later line does not count, or the span would swallow the start of the next line (a
// header name) and leave that line's value unmasked.
size_t HeaderValueEnd(const std::string& text, size_t start, LineBreaks& breaks) {
  if (!breaks.have_semicolon || breaks.semicolon < start) {
    const void* found = std::memchr(text.data() + start, ';', text.size() - start);
    breaks.semicolon = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    breaks.have_semicolon = true;
  }
  if (!breaks.have_crlf || breaks.crlf < start) {
    const size_t crlf = text.find("\r\n", start);
    breaks.crlf = crlf != npos ? crlf : text.size();
    breaks.have_crlf = true;
  }
  return std::min(breaks.semicolon, breaks.crlf);
}

// ReplaceValue with the occurrences of `key` (the table key `keyIndex`, or -1) from `finder`.
void ReplaceValueWith(std::string& text, std::string_view key, std::string_view replacement, bool headerMode,
                      Finder& finder, int keyIndex) {
  size_t pos = finder.NextKey(text, keyIndex, key, false, 0);
  if (pos == npos) return;
  // The search for the next key starts after the value just masked, which the replacement does
  // not change: every value is found on the text as given and replaced in one pass.
  SpanEditor editor(text, finder);
  LineBreaks breaks;
  while (pos != npos) {
    const size_t start = pos + key.size();
    const size_t end = headerMode ? HeaderValueEnd(text, start, breaks) : PlainValueEnd(text, start);
    editor.Replace(start, end, replacement);
    pos = finder.NextKey(text, keyIndex, key, false, end);
  }
  editor.Finish();
}

// Replaces the whole value of every "<name>:" header line (`needle`, compared without regard to
// case) up to the end of its line; blanks before the value stay.
void ReplaceHeaderLineWith(std::string& text, std::string_view needle, std::string_view replacement, Finder& finder,
                           int keyIndex) {
  size_t pos = finder.NextKey(text, keyIndex, needle, true, 0);
  if (pos == npos) return;
  SpanEditor editor(text, finder);
  while (pos != npos) {
    size_t start = pos + needle.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = text.find_first_of("\r\n", start);
    if (end == npos) end = text.size();
    if (end > start) editor.Replace(start, end, replacement);
    pos = finder.NextKey(text, keyIndex, needle, true, end);
  }
  editor.Finish();
}

// Replaces the text between the first `open` and the first `close` after it.
void ReplaceBetween(std::string& text, std::string_view open, int openIndex, std::string_view close, int closeIndex,
                    std::string_view replacement, Finder& finder) {
  size_t begin = finder.NextKey(text, openIndex, open, false, 0);
  if (begin == npos) return;
  begin += open.size();
  const size_t end = finder.NextKey(text, closeIndex, close, false, begin);
  if (end == npos) return;
  SpanEditor editor(text, finder);
  editor.Replace(begin, end, replacement);
  editor.Finish();
}

// Masks the value of every cookie in "Cookie:" lines, or the value of the cookie that a
// "Set-Cookie:" line sets; the names stay readable.
void MaskCookieLines(std::string& text, std::string_view name, Finder& finder, int keyIndex) {
  const bool setCookie = name[0] == 'S';
  size_t pos = finder.NextKey(text, keyIndex, name, true, 0);
  if (pos == npos) return;
  SpanEditor editor(text, finder);
  for (; pos != npos; pos = finder.NextKey(text, keyIndex, name, true, pos)) {
    // "Cookie:" inside "Set-Cookie:" is handled by the "Set-Cookie:" pass.
    if (!setCookie && pos >= 4 && EqualNoCase(text.data() + pos - 4, "Set-", 4)) {
      pos += name.size();
      continue;
    }
    size_t i = pos + name.size();
    size_t lineEnd = text.find_first_of("\r\n", i);
    if (lineEnd == npos) lineEnd = text.size();
    while (i < lineEnd) {
      const void* eqFound = std::memchr(text.data() + i, '=', lineEnd - i);
      if (eqFound == nullptr) break;
      const auto eq = static_cast<size_t>(static_cast<const char*>(eqFound) - text.data());
      const void* semicolon = std::memchr(text.data() + eq + 1, ';', lineEnd - eq - 1);
      const size_t valueEnd =
          semicolon != nullptr ? static_cast<size_t>(static_cast<const char*>(semicolon) - text.data()) : lineEnd;
      if (valueEnd > eq + 1) editor.Replace(eq + 1, valueEnd, kStars);
      if (setCookie) break;  // attributes after the first pair carry nothing secret
      i = valueEnd + 1;
    }
    pos = lineEnd;
  }
  editor.Finish();
}

// Keys of query and form pairs whose values are secrets, lower case and decoded.
constexpr std::string_view kSecretPairKeys[] = {"access_token", "accesstoken",   "refresh_token", "id_token",
                                                "password",     "passwd",        "client_secret", "code",
                                                "license_key"};

// The last letters of the secret pair keys.
constexpr std::array<bool, 256> kEndsSecretPairKey = [] {
  std::array<bool, 256> ends{};
  for (const std::string_view key : kSecretPairKeys) ends[static_cast<unsigned char>(key.back())] = true;
  return ends;
}();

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

// The first four bytes of every secret JSON name, each ORed with 0x20 (which makes capital letters
// small, and is done to the text's bytes alike), as one number in the machine's own order.
constexpr std::array<uint32_t, std::size(kSecretJsonKeys)> kSecretJsonPrefixes = [] {
  std::array<uint32_t, std::size(kSecretJsonKeys)> prefixes{};
  for (size_t k = 0; k < prefixes.size(); ++k) {
    const std::string_view name = kSecretJsonKeys[k];
    for (size_t b = 0; b < 4; ++b) {
      const size_t shift = std::endian::native == std::endian::little ? 8 * b : 8 * (3 - b);
      prefixes[k] |= (static_cast<uint32_t>(static_cast<unsigned char>(name[b])) | 0x20u) << shift;
    }
  }
  return prefixes;
}();

bool StartsSecretJsonName(uint32_t foldedFour) {
  for (const uint32_t prefix : kSecretJsonPrefixes)
    if (prefix == foldedFour) return true;
  return false;
}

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
void MaskSecretPairs(std::string& text, Finder& finder) {
  size_t eq = finder.NextByte(text, Byte::kEquals, 0);
  if (eq == npos) return;
  SpanEditor editor(text, finder);
  DecodedKey key;
  for (; eq != npos; eq = finder.NextByte(text, Byte::kEquals, eq + 1)) {
    // Every secret key ends with one of these letters, written as it is or percent-encoded: other
    // pairs are passed at a look at the byte before the "=".
    if (eq == 0 || (!kEndsSecretPairKey[static_cast<unsigned char>(Lower(text[eq - 1]))] && !(eq >= 3 && text[eq - 3] == '%')))
      continue;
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
  // Nor does one whose first four bytes, none of them escaped, start no secret name.
  if (quote + 5 <= text.size()) {
    uint32_t four = 0;
    std::memcpy(&four, text.data() + quote + 1, sizeof four);
    const uint32_t backslashes = four ^ 0x5C5C5C5Cu;
    const bool escaped = ((backslashes - 0x01010101u) & ~backslashes & 0x80808080u) != 0;
    if (!escaped && !StartsSecretJsonName(four | 0x20202020u)) return false;
  }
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
void MaskSecretJsonMembers(std::string& text, Finder& finder) {
  size_t quote = finder.NextByte(text, Byte::kJsonName, 0);
  if (quote == npos) return;
  SpanEditor editor(text, finder);
  DecodedKey key;
  for (; quote != npos; quote = finder.NextByte(text, Byte::kJsonName, quote + 1)) {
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
void MaskSecretEscapedJsonMember(std::string& text, std::string_view needle, Finder& finder, int keyIndex) {
  size_t pos = finder.NextKey(text, keyIndex, needle, true, 0);
  if (pos == npos) return;
  SpanEditor editor(text, finder);
  const size_t stars = std::strlen(kStars);
  for (; pos != npos; pos = finder.NextKey(text, keyIndex, needle, true, pos)) {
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
    // The search goes on after the stars: after the masked value, or (nothing masked) as far past
    // the value's start as the stars would have reached.
    if (end > start) {
      editor.Replace(start, end, kStars);
      pos = end;
    } else {
      pos = start + stars;
    }
  }
  editor.Finish();
}

// Replaces every "/"-delimited segment (with its leading "/") that holds `which` ("@" or "%40") by
// "*****". Segments are read on the text as given: a replacement holds no "/" and no needle, so
// the segments after it are those of the original text.
void MaskSegmentsHolding(std::string& text, Byte which, Finder& finder) {
  size_t hit = finder.NextByte(text, which, 0);
  if (hit == npos) return;
  SpanEditor editor(text, finder);
  while (hit != npos) {
    const size_t slash = text.rfind('/', hit);
    const size_t begin = slash == npos ? 0 : slash;
    size_t end = text.find('/', hit);
    if (end == npos) end = text.size();
    editor.Replace(begin, end, kStars);
    hit = end < text.size() ? finder.NextByte(text, which, end) : npos;
  }
  editor.Finish();
}

void ReplaceEmailUrlPIIWith(std::string& text, Finder& finder) {
  if (text.empty()) return;
  // Encoded addresses first, then plain ones: the plain pass sees the segments the first pass
  // left, so a masked segment joins the one before it.
  MaskSegmentsHolding(text, Byte::kEncodedAt, finder);
  MaskSegmentsHolding(text, Byte::kAt, finder);
}

// The masking table as data. Every step is one operation in the order the rules give; a step
// whose key does not occur in the text is skipped. Replacements are stars only and no key holds
// a star, so masking never makes a key appear: one walk of the text before the first step tells
// every step that can be skipped, and where the others find what they look for.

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

struct Step {
  StepSpec spec;
  std::string key;  // the text looked for (for kHeaderLine the name with its ":")
  int keyIndex = -1;  // the key's number in the walk; -1: the step always runs
  int closeIndex = -1;  // kBetween: the closing key's number
};

// The steps of one type of text, in order, with the keys they look for and the steps that run
// whatever the text holds.
struct StepList {
  std::vector<Step> steps;
  KeyTable::KeySet keys;
  std::vector<const Step*> unkeyed;  // filled once the list is complete
};

// The table for each type of text, in the order its rules apply.
class MaskingTable {
 public:
  MaskingTable() {
    // The walk lists the quotes that may open a secret JSON name for the JSON member step.
    keys_.AddSecretJsonNames(kSecretJsonKeys, std::size(kSecretJsonKeys));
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
    for (const StepList* list : {&common_, &dataOut_, &headerOut_, &dataIn_, &headerIn_}) {
      for (const Step& step : list->steps) {
        if ((!step.key.empty() && step.keyIndex < 0) || (step.spec.close != nullptr && step.closeIndex < 0))
          searches_alone_ = true;
      }
    }
    const StepList* lists[] = {&dataOut_, &headerOut_, &dataIn_, &headerIn_, nullptr};
    for (size_t k = 0; k < std::size(lists); ++k) {
      wanted_[k] = common_.keys | keys_.json_names();
      if (lists[k] != nullptr) wanted_[k] |= lists[k]->keys;
      for (const StepList* list : std::initializer_list<const StepList*>{&common_, lists[k]}) {
        if (list == nullptr) continue;
        for (const Step& step : list->steps)
          if (step.closeIndex >= 0) wanted_[k].set(static_cast<size_t>(step.closeIndex));
      }
    }
  }

  const StepList& Common() const { return common_; }
  // The keys the walk looks for in a text of `type`: those of the common steps and the type's own,
  // and the secret JSON names.
  const KeyTable::KeySet& WantedFor(curl_infotype type) const {
    const StepList* typed = ForType(type);
    return typed == &dataOut_ ? wanted_[0] : typed == &headerOut_ ? wanted_[1] : typed == &dataIn_ ? wanted_[2]
           : typed == &headerIn_ ? wanted_[3] : wanted_[4];
  }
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
  const KeyTable& Keys() const { return keys_; }
  // Whether a step looks for a key the walk cannot find (it searches the text itself).
  bool SearchesAlone() const { return searches_alone_; }

 private:
  void Add(StepList& list, std::initializer_list<StepSpec> specs) {
    for (const StepSpec& spec : specs) {
      Step step{spec, spec.key != nullptr ? spec.key : ""};
      if (spec.op == Op::kHeaderLine) step.key += ':';
      const bool noCase = spec.noCase || spec.op == Op::kHeaderLine;
      if (!step.key.empty()) step.keyIndex = keys_.Add(step.key, noCase);
      if (spec.close != nullptr) step.closeIndex = keys_.Add(spec.close, false);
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

  KeyTable keys_;
  bool searches_alone_ = false;
  std::array<KeyTable::KeySet, 5> wanted_;  // per ForType list, in the order of WantedFor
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

void RunStep(std::string& text, const Step& step, Finder& finder) {
  const StepSpec& spec = step.spec;
  if (spec.onlyIfStartsWith != nullptr && !StartsWith(text, spec.onlyIfStartsWith)) return;
  switch (spec.op) {
    case Op::kValue:
      ReplaceValueWith(text, step.key, spec.replacement, spec.header, finder, step.keyIndex);
      break;
    case Op::kHeaderLine:
      ReplaceHeaderLineWith(text, step.key, spec.replacement, finder, step.keyIndex);
      break;
    case Op::kJsonMembers:
      MaskSecretJsonMembers(text, finder);
      break;
    case Op::kEscapedJsonMember:
      MaskSecretEscapedJsonMember(text, step.key, finder, step.keyIndex);
      break;
    case Op::kSecretPairs:
      MaskSecretPairs(text, finder);
      break;
    case Op::kCookieLines:
      MaskCookieLines(text, step.key, finder, step.keyIndex);
      break;
    case Op::kEmailSegments:
      ReplaceEmailUrlPIIWith(text, finder);
      break;
    case Op::kBetween:
      ReplaceBetween(text, step.key, step.keyIndex, spec.close, step.closeIndex, spec.replacement, finder);
      break;
    case Op::kServiceAddress: {
      const size_t scheme = finder.NextKey(text, step.keyIndex, step.key, false, 0);
      if (scheme != npos && scheme + 14 <= text.size()) {
        const size_t port = FindIn(text.data(), text.size(), ":9090", scheme + 14, false);
        if (port != npos) {
          SpanEditor editor(text, finder);
          editor.Replace(port + 5, text.size(), "******");
          editor.Finish();
        }
      }
      break;
    }
  }
}

using KeySet = KeyTable::KeySet;

// Runs every step of `list` in order; a step whose key the walk did not find (not in `present`) is
// passed over without a call (most steps of most texts). Without a walk (`present` null) every
// step runs.
void RunSteps(std::string& text, const StepList& list, const KeySet* present, Finder& finder) {
  // A text that holds none of the list's keys (most texts) runs only the steps that scan by
  // themselves, in their order.
  if (present != nullptr && (*present & list.keys).none()) {
    for (const Step* step : list.unkeyed) RunStep(text, *step, finder);
    return;
  }
  for (const Step& step : list.steps) {
    if (present != nullptr && step.keyIndex >= 0 && !(*present)[static_cast<size_t>(step.keyIndex)]) continue;
    RunStep(text, step, finder);
  }
}

// The walk of the text masking works on, kept by the thread between the walk and the steps.
thread_local TextScan t_scan;

// Walks `text` for the masking of `type`: false when no step can change it (the walk found no key
// and nothing a scanning step starts from), and the text stays as it is.
bool WalkForMasking(std::string_view text, curl_infotype type) {
  const MaskingTable& table = Table();
  t_scan.Run(table.Keys(), text, table.WantedFor(type));
  if (!t_scan.FoundNothing() || table.SearchesAlone()) return true;
  // The room a long text took is let go (debug texts are at most 4 KiB).
  if (text.size() > kMaxSpareBytes) t_scan.Trim();
  return false;
}

// The steps for `type`, and with `emailSegments` the e-mail segments after them, on `text` as
// WalkForMasking walked it.
void RunWalkedSteps(std::string& text, curl_infotype type, bool emailSegments) {
  const MaskingTable& table = Table();
  const StepList* typed = table.ForType(type);
  KeySet present;
  for (const TextScan::Hit& hit : t_scan.hits()) present.set(hit.key);
  Finder finder(t_scan);
  RunSteps(text, table.Common(), &present, finder);
  if (typed != nullptr) RunSteps(text, *typed, &present, finder);
  if (emailSegments) ReplaceEmailUrlPIIWith(text, finder);
  if (text.size() > kMaxSpareBytes) t_scan.Trim();
}

// Texts too long for the walk's positions are searched step by step.
bool WalkableSize(size_t size) { return size <= std::numeric_limits<uint32_t>::max(); }

// The masking table for `type`, and with `emailSegments` the e-mail segments after it, on one walk.
void MaskWithTable(std::string& text, curl_infotype type, bool emailSegments) {
  if (text.empty()) return;
  if (!WalkableSize(text.size())) {
    const MaskingTable& table = Table();
    const StepList* typed = table.ForType(type);
    Finder finder;
    RunSteps(text, table.Common(), nullptr, finder);
    if (typed != nullptr) RunSteps(text, *typed, nullptr, finder);
    if (emailSegments) ReplaceEmailUrlPIIWith(text, finder);
    return;
  }
  if (WalkForMasking(text, type)) RunWalkedSteps(text, type, emailSegments);
}

}  // namespace

void ReplaceValue(std::string& text, const char* key, const char* replacement, bool headerMode) {
  if (key == nullptr || replacement == nullptr || *key == '\0') return;
  Finder finder;
  ReplaceValueWith(text, key, replacement, headerMode, finder, -1);
}

void ReplaceEmailUrlPII(std::string& text) {
  Finder finder;
  ReplaceEmailUrlPIIWith(text, finder);
}

void ReplaceHeaderLineValue(std::string& text, const char* name, const char* replacement) {
  if (name == nullptr || replacement == nullptr || *name == '\0') return;
  const std::string needle = std::string(name) + ":";
  Finder finder;
  ReplaceHeaderLineWith(text, needle, replacement, finder, -1);
}

void RemoveSensitiveDataForLogging(std::string& text, curl_infotype type) { MaskWithTable(text, type, false); }

void MaskDebugText(std::string& text, curl_infotype type) { MaskWithTable(text, type, true); }

std::string_view MaskDebugText(std::string_view text, curl_infotype type, std::string& room) {
  if (text.empty()) return text;
  if (WalkableSize(text.size()) && !WalkForMasking(text, type)) return text;
  room.assign(text);
  if (WalkableSize(text.size())) {
    RunWalkedSteps(room, type, true);
  } else {
    MaskWithTable(room, type, true);
  }
  return room;
}

}  // namespace wNet::log_masking
