#include "ambit/line_escape.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace ambit::line_escape {
namespace {

// What a byte may start: 1 a control byte (0x00-0x1F, 0x7F), 2 a possible two-byte U+0085 (0xC2),
// 3 a possible three-byte U+2028/U+2029 (0xE2), 0 nothing that is escaped.
constexpr std::array<unsigned char, 256> kEscapeStart = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = 1;
  table[0x7F] = 1;
  table[0xC2] = 2;
  table[0xE2] = 3;
  return table;
}();

// Bytes 0x00-0x1F and 0x7F, and the two-byte and three-byte UTF-8 forms of U+0085, U+2028, U+2029:
// the length of the escaped sequence starting at `i`, 0 when the byte there stays.
inline size_t EscapeLength(const unsigned char* bytes, size_t size, size_t i) {
  switch (kEscapeStart[bytes[i]]) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return i + 1 < size && bytes[i + 1] == 0x85 ? 2 : 0;
    default:
      if (i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) return 3;
      return 0;
  }
}

// How many bytes the escape of a sequence of `n` input bytes starting with `c` takes.
inline size_t EscapedSize(size_t n, unsigned char c) {
  if (n >= 2) return 6;  // "\u0085", "\u2028", "\u2029"
  return c == '\r' || c == '\n' || c == '\t' ? 2 : 4;
}

// Writes the escape of the `n`-byte sequence at `bytes[i]`.
inline char* WriteEscape(char* out, const unsigned char* bytes, size_t i, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char c = bytes[i];
  if (n >= 2) {
    const char* text = n == 2 ? "\\u0085" : bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    std::memcpy(out, text, 6);
    return out + 6;
  }
  *out++ = '\\';
  switch (c) {
    case '\r':
      *out++ = 'r';
      return out;
    case '\n':
      *out++ = 'n';
      return out;
    case '\t':
      *out++ = 't';
      return out;
    default:
      *out++ = 'x';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
      return out;
  }
}

#if defined(__SSE2__)
// Bit k: byte k of the 16 at `p` may start an escape (below 0x20, 0x7F, or the high bit set), or,
// with `kPercent`, is '%'. One signed compare of the byte plus one catches all three: 0x7F and
// the bytes from 0x80 become negative, 0x00-0x1F stay below 0x21.
template <bool kPercent>
inline unsigned Specials16(const unsigned char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_cmplt_epi8(_mm_add_epi8(block, _mm_set1_epi8(1)), _mm_set1_epi8(0x21));
  if constexpr (kPercent) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('%')));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define WNET_LINE_ESCAPE_AVX2 1
// The same for 32 bytes, on processors that have AVX2 (asked once).
template <bool kPercent>
__attribute__((target("avx2"))) inline unsigned Specials32(const unsigned char* p) {
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hits = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(block, _mm256_set1_epi8(1)));
  if constexpr (kPercent) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, _mm256_set1_epi8('%')));
  return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Calls visit(position) for every byte Specials marks in whole 32-byte blocks from `i`; returns
// where the blocks end.
template <bool kPercent, typename Visit>
__attribute__((target("avx2"))) size_t VisitBlocks32(const unsigned char* bytes, size_t size, size_t i, Visit& visit) {
  for (; i + 32 <= size; i += 32) {
    for (unsigned bits = Specials32<kPercent>(bytes + i); bits != 0; bits &= bits - 1) {
      if (visit(i + static_cast<size_t>(__builtin_ctz(bits)))) return i;
    }
  }
  return i;
}
#endif

// Calls visit(position) for every byte that may start an escape (with `kPercent`, also every
// '%'), in order, until visit answers true. Returns the position visit stopped at, or `size`.
template <bool kPercent, typename Visit>
size_t VisitSpecials(const unsigned char* bytes, size_t size, size_t i, Visit visit) {
  bool stopped = false;
  size_t at = size;
  auto step = [&](size_t position) {
    if (!visit(position)) return false;
    stopped = true;
    at = position;
    return true;
  };
#if defined(WNET_LINE_ESCAPE_AVX2)
  if (HaveAvx2()) {
    i = VisitBlocks32<kPercent>(bytes, size, i, step);
    if (stopped) return at;
  }
#endif
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    for (unsigned bits = Specials16<kPercent>(bytes + i); bits != 0; bits &= bits - 1) {
      if (step(i + static_cast<size_t>(__builtin_ctz(bits)))) return at;
    }
  }
#endif
  for (; i < size; ++i) {
    if ((kEscapeStart[bytes[i]] != 0 || (kPercent && bytes[i] == '%') || bytes[i] >= 0x80) && step(i)) return at;
  }
  return size;
}

// The first position at or after `i` where an escaped sequence starts (`size` when none).
size_t NextEscape(const unsigned char* bytes, size_t size, size_t i) {
  return VisitSpecials<false>(bytes, size, i, [&](size_t at) { return EscapeLength(bytes, size, at) != 0; });
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

void ScanText(std::string_view text, Scan& scan) {
  const unsigned char* bytes = Bytes(text);
  const size_t size = text.size();
  size_t grown = 0;
  VisitSpecials<true>(bytes, size, 0, [&](size_t at) {
    const unsigned char c = bytes[at];
    if (c == '%') {
      scan.has_percent = true;
    } else if (const size_t n = EscapeLength(bytes, size, at); n != 0) {
      grown += EscapedSize(n, c) - n;
    }
    return false;
  });
  scan.escaped_size += size + grown;
  scan.has_escape = scan.has_escape || grown != 0;
}

bool SplitsEscape(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return false;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last == 0xC2 || last == 0xE2) return true;
  return n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xE2 && last == 0x80;
}

char* EscapeTo(char* out, std::string_view text) { return EscapePrefixTo(out, text, SIZE_MAX); }

char* EscapePrefixTo(char* out, std::string_view text, size_t want) {
  const unsigned char* bytes = Bytes(text);
  const size_t size = text.size();
  char* const start = out;
  for (size_t i = 0; i < size && static_cast<size_t>(out - start) < want;) {
    const size_t next = NextEscape(bytes, size, i);
    const size_t plain = next - i;
    const size_t room = want - static_cast<size_t>(out - start);
    const size_t copied = plain < room ? plain : room;
    std::memcpy(out, text.data() + i, copied);
    out += copied;
    if (next == size || static_cast<size_t>(out - start) >= want) break;
    const size_t n = EscapeLength(bytes, size, next);
    out = WriteEscape(out, bytes, next, n);
    i = next + n;
  }
  return out;
}

}  // namespace ambit::line_escape
