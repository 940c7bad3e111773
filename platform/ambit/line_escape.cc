#include "ambit/line_escape.h"

#include <algorithm>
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
inline size_t EscapeWidth(size_t n, unsigned char c) {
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

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

size_t EscapedSize(std::string_view text, bool* hasEscape) {
  const unsigned char* bytes = Bytes(text);
  const size_t size = text.size();
  size_t grown = 0;
  VisitSpecials<false>(bytes, size, 0, [&](size_t at) {
    if (const size_t n = EscapeLength(bytes, size, at); n != 0) grown += EscapeWidth(n, bytes[at]) - n;
    return false;
  });
  if (hasEscape != nullptr) *hasEscape = grown != 0;
  return size + grown;
}

size_t CopyInto(std::string_view text, Out& out) {
  if (!out.stopped) {
    const size_t limit = std::min(out.room, out.want);
    const size_t fit = out.written < limit ? std::min(text.size(), limit - out.written) : 0;
    if (fit != 0) std::memcpy(out.at + out.written, text.data(), fit);
    out.written += fit;
    out.stopped = fit < text.size() || out.written >= out.want;
  }
  return text.size();
}

namespace {

// The state of one EscapeInto, kept in registers while a text is gone through.
struct Escaping {
  const unsigned char* bytes;
  size_t size;
  char* dst;
  size_t written;
  size_t limit;  // plain bytes stop here: the smaller of room and want
  size_t room;
  size_t want;
  bool stopped;
  size_t done;   // the text before this is written (or counted)
  size_t grown;  // what the escapes so far add to the size

  // The plain bytes from `done` to `upTo`, as far as they fit.
  void Plain(size_t upTo) {
    if (!stopped) {
      const size_t n = upTo - done;
      const size_t fit = written < limit ? std::min(n, limit - written) : 0;
      std::memcpy(dst + written, bytes + done, fit);
      written += fit;
      stopped = fit < n || written >= want;
    }
    done = upTo;
  }

  bool percent;  // a '%' was met (only looked for when the walk marks '%')

  // A byte that may start an escape (or a '%').
  void Special(size_t at) {
    if (at < done) return;  // a byte of an escape already taken
    if (bytes[at] == '%') {
      percent = true;
      return;
    }
    const size_t n = EscapeLength(bytes, size, at);
    if (n == 0) return;
    if (at != done || stopped) Plain(at);
    const size_t length = EscapeWidth(n, bytes[at]);
    grown += length - n;
    if (!stopped) {
      if (written + length <= room) {
        WriteEscape(dst + written, bytes, at, n);
        written += length;
        stopped = written >= want;
      } else {
        stopped = true;
      }
    }
    done = at + n;
  }
};

#if defined(WNET_LINE_ESCAPE_AVX2)
template <bool kPercent>
__attribute__((target("avx2"))) inline __m256i Hits32(const unsigned char* p) {
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hits = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(block, _mm256_set1_epi8(1)));
  if constexpr (kPercent) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, _mm256_set1_epi8('%')));
  return hits;
}

// The whole text 32 bytes at a time (it has at least 32): the last block overlaps the one before,
// its bytes already seen masked off. Most text has nothing to escape: 64 bytes are passed at one
// test while none of them is marked.
template <bool kPercent>
__attribute__((target("avx2"))) void EscapeWide(Escaping& e) {
  size_t i = 0;
  for (; i + 64 <= e.size; i += 64) {
    const __m256i low = Hits32<kPercent>(e.bytes + i);
    const __m256i high = Hits32<kPercent>(e.bytes + i + 32);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_set1_epi8(-1))) continue;
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(low)); bits != 0; bits &= bits - 1) {
      e.Special(i + static_cast<size_t>(__builtin_ctz(bits)));
    }
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(high)); bits != 0; bits &= bits - 1) {
      e.Special(i + 32 + static_cast<size_t>(__builtin_ctz(bits)));
    }
  }
  for (; i + 32 <= e.size; i += 32) {
    for (unsigned bits = Specials32<kPercent>(e.bytes + i); bits != 0; bits &= bits - 1) {
      e.Special(i + static_cast<size_t>(__builtin_ctz(bits)));
    }
  }
  if (i < e.size) {
    const size_t last = e.size - 32;
    for (unsigned bits = Specials32<kPercent>(e.bytes + last) & (~0u << (i - last)); bits != 0; bits &= bits - 1) {
      e.Special(last + static_cast<size_t>(__builtin_ctz(bits)));
    }
  }
}
#endif

template <bool kPercent>
size_t EscapeText(std::string_view text, Out& out) {
  Escaping e{Bytes(text), text.size(), out.at, out.written, std::min(out.room, out.want), out.room, out.want,
             out.stopped, 0, 0, false};
  const size_t size = e.size;
  size_t i = 0;
#if defined(WNET_LINE_ESCAPE_AVX2)
  if (size >= 32 && HaveAvx2()) {
    EscapeWide<kPercent>(e);
    i = size;
  }
#endif
#if defined(__SSE2__)
  if (i < size && size >= 16) {
    for (; i + 16 <= size; i += 16) {
      for (unsigned bits = Specials16<kPercent>(e.bytes + i); bits != 0; bits &= bits - 1) {
        e.Special(i + static_cast<size_t>(__builtin_ctz(bits)));
      }
    }
    if (i < size) {  // the last 16 bytes, overlapping the block before
      const size_t last = size - 16;
      for (unsigned bits = Specials16<kPercent>(e.bytes + last) & (~0u << (i - last)); bits != 0; bits &= bits - 1) {
        e.Special(last + static_cast<size_t>(__builtin_ctz(bits)));
      }
      i = size;
    }
  }
#endif
  for (; i < size; ++i) {
    if (kEscapeStart[e.bytes[i]] != 0 || (kPercent && e.bytes[i] == '%')) e.Special(i);
  }
  e.Plain(size);
  out.written = e.written;
  out.stopped = e.stopped;
  out.percent = out.percent || e.percent;
  return size + e.grown;
}

}  // namespace

size_t EscapeInto(std::string_view text, Out& out) {
  return out.find_percent ? EscapeText<true>(text, out) : EscapeText<false>(text, out);
}

bool SplitsEscape(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return false;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last == 0xC2 || last == 0xE2) return true;
  return n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xE2 && last == 0x80;
}

}  // namespace ambit::line_escape
