#include "wNet/request/log_masking_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "wNet/request/key_index.h"

namespace wNet::log_masking {
namespace {

// The anchor classes: the byte a key is found from.
enum AnchorClass : uint8_t {
  kAnchorQuote = 0,      // '"' at a key's end
  kAnchorEquals = 1,     // '='
  kAnchorColon = 2,      // ':' at the end, or before the blank of a key ending in ": "
  kAnchorNewline = 3,    // '\n'
  kAnchorGreater = 4,    // '>'
  kAnchorSlash = 5,      // '/'
  kAnchorUpperP = 6,     // 'P' at a key's start
  kAnchorUpperB = 7,     // 'B' at a key's start
  kAnchorBackslash = 8,  // '\' at a key's start
};

int EndAnchorClass(char c) {
  switch (c) {
    case '"':
      return kAnchorQuote;
    case '=':
      return kAnchorEquals;
    case ':':
      return kAnchorColon;
    case '\n':
      return kAnchorNewline;
    case '>':
      return kAnchorGreater;
    case '/':
      return kAnchorSlash;
    default:
      return -1;
  }
}

// The class bits of the bytes the walk stops at. A byte stops the walk when its bits meet the bits
// the byte before it allows: an anchor at a key's end only after a byte some key has there (a
// quote after a letter, the end of a quoted name, apart from a quote after anything else); the
// others always.
constexpr uint8_t kBitQuote = 1;      // '"' after a byte that is no letter
constexpr uint8_t kBitColon = 2;      // ':'
constexpr uint8_t kBitLineEnd = 4;    // '\n' and '>'
constexpr uint8_t kBitSlash = 8;      // '/'
constexpr uint8_t kBitForward = 16;   // '@', 'B', 'P', '\'
constexpr uint8_t kBitEquals = 32;    // '='
constexpr uint8_t kBitPercent = 64;   // '%'
constexpr uint8_t kBitNameEnd = 128;  // '"' after a letter
constexpr uint8_t kAlways = kBitForward | kBitEquals | kBitPercent;

// The bits of each byte by its two halves, chosen so that the halves of exactly these bytes meet
// (and of 'L', 'R' and 0x0E, which stop the walk for nothing, and of ':', which gets kBitLineEnd
// too).
constexpr std::array<uint8_t, 16> kHighBits = {kBitLineEnd, 0, kBitQuote | kBitNameEnd | kBitSlash | kBitPercent,
                                               kBitColon | kBitLineEnd | kBitEquals, kBitForward, kBitForward,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> kLowBits = {kBitForward, 0, kBitQuote | kBitNameEnd | kBitForward, 0, 0, kBitPercent,
                                              0, 0, 0, 0, kBitColon | kBitLineEnd, 0, kBitForward, kBitEquals,
                                              kBitLineEnd, kBitSlash};

bool IsLetter(int b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Whether the `n` bytes at `a` and `b` are the same, eight at a time (keys are short: no call).
inline bool SameBytes(const char* a, const char* b, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t wa = 0;
    uint64_t wb = 0;
    std::memcpy(&wa, a + k, sizeof wa);
    std::memcpy(&wb, b + k, sizeof wb);
    if (wa != wb) return false;
  }
  for (; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

constexpr uint64_t kFoldBits = 0x2020202020202020ULL;

// The folded eight bytes of `data` that end at `at` (bytes before the text are zero).
inline uint64_t TailEndingAt(const char* data, size_t at) {
  uint64_t word = 0;
  if (at >= 7) {
    std::memcpy(&word, data + at - 7, sizeof word);
  } else {
    std::memcpy(reinterpret_cast<char*>(&word) + (7 - at), data, at + 1);
  }
  return word | kFoldBits;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define WNET_MASKING_SCAN_AVX2 1
std::atomic<bool> g_wide_walk{true};

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && g_wide_walk.load(std::memory_order_relaxed);
}

#endif

}  // namespace

void UseWideWalk(bool wide) {
#if defined(WNET_MASKING_SCAN_AVX2)
  g_wide_walk.store(wide, std::memory_order_relaxed);
#else
  (void)wide;
#endif
}

KeyTable::KeyTable() {
  for (const auto& [c, bits] : {std::pair<unsigned char, uint8_t>{'"', kBitQuote | kBitNameEnd},
                               {':', kBitColon},
                               {'\n', kBitLineEnd},
                               {'>', kBitLineEnd},
                               {'/', kBitSlash},
                               {'@', kBitForward},
                               {'B', kBitForward},
                               {'P', kBitForward},
                               {'=', kBitEquals},
                               {'%', kBitPercent},
                               {'\\', kBitForward}}) {
    byte_bits_[c] = bits;
  }
  Rebuild();
}

int KeyTable::Add(std::string_view key, bool noCase) { return AddKey(key, noCase, false); }

void KeyTable::AddSecretJsonNames(const std::string_view* names, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    std::string quoted(1, '"');
    quoted.append(names[k]).push_back('"');
    const int index = AddKey(quoted, true, true);
    if (index >= 0) json_names_.set(static_cast<size_t>(index));
  }
}

int KeyTable::AddKey(std::string_view key, bool noCase, bool jsonName) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].text == key && keys_[i].no_case == noCase) {
      keys_[i].json_name = keys_[i].json_name || jsonName;
      return static_cast<int>(i);
    }
  }
  if (keys_.size() == kMaxKeys || key.size() < 2) return -1;
  Key added{std::string(key), noCase, jsonName, 0, 0};
  const int endClass = EndAnchorClass(key.back());
  if (key[0] == '\\') {
    added.anchor_class = kAnchorBackslash;
  } else if (endClass >= 0) {
    added.anchor_class = static_cast<uint8_t>(endClass);
    added.offset = static_cast<uint32_t>(key.size() - 1);
  } else if (key.size() >= 3 && key.substr(key.size() - 2) == ": ") {
    added.anchor_class = kAnchorColon;
    added.offset = static_cast<uint32_t>(key.size() - 2);
  } else if (!noCase && (key[0] == 'P' || key[0] == 'B')) {
    added.anchor_class = key[0] == 'P' ? kAnchorUpperP : kAnchorUpperB;
  } else {
    return -1;
  }
  keys_.push_back(std::move(added));
  Rebuild();
  return static_cast<int>(keys_.size() - 1);
}

void KeyTable::Rebuild() {
  for (auto& classBefore : before_) classBefore.fill(false);
  for (auto& buckets : buckets_)
    for (auto& bucket : buckets) bucket.clear();
  for (auto& list : short_) list.clear();
  for (auto& list : forward_) list.clear();
  for (auto& filter : filter_) filter.fill(0);
  for (size_t k = 0; k < keys_.size(); ++k) {
    const Key& key = keys_[k];
    const auto index = static_cast<uint16_t>(k);
    const unsigned cls = key.anchor_class;
    if (cls == kAnchorUpperP || cls == kAnchorUpperB || cls == kAnchorBackslash) {
      forward_[cls].push_back(index);
      continue;
    }
    const auto before = static_cast<unsigned char>(key.text[key.offset - 1]);
    before_[cls][before] = true;
    if (key.no_case) {
      const unsigned char lower = kAsciiFold[before];
      before_[cls][lower] = true;
      if (lower >= 'a' && lower <= 'z') before_[cls][lower - 'a' + 'A'] = true;
    }
    if (key.offset < 3) {
      short_[cls].push_back(index);
      continue;
    }
    const size_t kept = key.offset + 1 < 8 ? key.offset + 1 : 8;
    const uint64_t mask = ~0ULL << (8 * (8 - kept));
    const uint64_t tail = TailEndingAt(key.text.data(), key.offset) & mask;
    buckets_[cls][Bucket(tail)].push_back(Candidate{tail, mask, index});
    uint32_t four = 0;
    std::memcpy(&four, key.text.data() + key.offset - 3, sizeof four);
    const size_t bit = FilterBit(four | 0x20202020u);
    filter_[cls][bit / 64] |= 1ULL << (bit % 64);
  }
  // What each byte lets stop the walk right after it.
  allowed_after_high_.fill(0);
  allowed_after_low_.fill(0);
  for (int b = 0; b < 256; ++b) {
    uint8_t bits = kAlways;
    if (before_[kAnchorQuote][b]) bits |= IsLetter(b) ? kBitNameEnd : kBitQuote;
    if (before_[kAnchorColon][b]) bits |= kBitColon;
    if (before_[kAnchorNewline][b] || before_[kAnchorGreater][b]) bits |= kBitLineEnd;
    if (before_[kAnchorSlash][b]) bits |= kBitSlash;
    allowed_after_[static_cast<size_t>(b)] = bits;
    allowed_after_high_[static_cast<size_t>(b >> 4)] |= bits;
    allowed_after_low_[static_cast<size_t>(b & 0x0F)] |= bits;
  }
}

void TextScan::Trim() {
  // The keys the hits name are forgotten first: Run forgets only those of the hits it still has.
  for (const Hit& hit : hits_) first_[hit.key] = last_[hit.key] = -1;
  for (auto& list : lists_) std::vector<uint32_t>().swap(list);
  std::vector<Hit>().swap(hits_);
  std::vector<int>().swap(next_);
}

inline void TextScan::Record(const KeyTable& table, size_t start, uint16_t key) {
  const int index = static_cast<int>(hits_.size());
  hits_.push_back(Hit{static_cast<uint32_t>(start), key});
  next_.push_back(-1);
  if (last_[key] >= 0) {
    next_[static_cast<size_t>(last_[key])] = index;
  } else {
    first_[key] = index;
  }
  last_[key] = index;
  if (table.keys_[key].json_name) lists_[kJsonNames].push_back(static_cast<uint32_t>(start));
}

void TextScan::Run(const KeyTable& table, std::string_view text, const KeyTable::KeySet& wanted) {
  wanted_ = &wanted;
  // Only the keys the last text had are forgotten: a text without any costs nothing here.
  for (const Hit& hit : hits_) first_[hit.key] = last_[hit.key] = -1;
  if (first_.size() < table.size()) {
    first_.resize(table.size(), -1);
    last_.resize(table.size(), -1);
  }
  hits_.clear();
  next_.clear();
  for (auto& list : lists_) list.clear();
  last_backslash_ = 0;
  quote_before_backslash_ = SIZE_MAX;
  const char* data = text.data();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const size_t size = text.size();
  if (size == 0) return;
  if ((table.byte_bits_[bytes[0]] & kAlways) != 0) Special(table, data, size, 0);
  size_t i = 1;
#if defined(WNET_MASKING_SCAN_AVX2)
  if (HaveAvx2()) i = WalkAvx2(table, data, size);
#endif
  for (; i < size; ++i) {
    if ((table.byte_bits_[bytes[i]] & table.allowed_after_[bytes[i - 1]]) != 0) Special(table, data, size, i);
  }
  std::vector<uint32_t>& names = lists_[kJsonNames];
  if (names.size() > 1) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
}

#if defined(WNET_MASKING_SCAN_AVX2)
namespace {

// The class bits of the bytes and of the bytes before them, as WalkAvx2 reads them.
struct WideTables {
  __m256i high;
  __m256i low;
  __m256i after_high;
  __m256i after_low;
};

// The places among the 32 bytes at `cur` where the walk stops (bit k: byte k), the 32 bytes before
// each of them at `prev`.
__attribute__((target("avx2"), always_inline)) inline uint32_t WideStops(const WideTables& t, const unsigned char* cur,
                                                                        const unsigned char* prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur));
  const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev));
  const __m256i curBits =
      _mm256_and_si256(_mm256_shuffle_epi8(t.high, _mm256_and_si256(_mm256_srli_epi16(now, 4), nibble)),
                       _mm256_shuffle_epi8(t.low, _mm256_and_si256(now, nibble)));
  const __m256i allowed =
      _mm256_and_si256(_mm256_shuffle_epi8(t.after_high, _mm256_and_si256(_mm256_srli_epi16(before, 4), nibble)),
                       _mm256_shuffle_epi8(t.after_low, _mm256_and_si256(before, nibble)));
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(curBits, allowed), _mm256_setzero_si256())));
}

}  // namespace

// 32 bytes at a time from byte 1: every byte and the byte before it are classified by their halves;
// where the byte's class bits meet those the byte before it allows, the walk stops. The last bytes
// (fewer than 32) are walked the same way from a copy padded with zero bytes, which stop nothing.
// Returns the size: the whole text is walked.
__attribute__((target("avx2"))) size_t TextScan::WalkAvx2(const KeyTable& table, const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const WideTables tables{
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighBits.data()))),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowBits.data()))),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.allowed_after_high_.data()))),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.allowed_after_low_.data())))};
  size_t i = 1;
  for (; i + 32 <= size; i += 32) {
    for (uint32_t stops = WideStops(tables, bytes + i, bytes + i - 1); stops != 0; stops &= stops - 1) {
      Special(table, data, size, i + static_cast<size_t>(__builtin_ctz(stops)));
    }
  }
  if (i < size) {
    const size_t left = size - i;  // 1 to 31
    alignas(32) unsigned char padded[64] = {};
    padded[0] = bytes[i - 1];
    std::memcpy(padded + 1, bytes + i, left);
    for (uint32_t stops = WideStops(tables, padded + 1, padded) & ((1u << left) - 1); stops != 0; stops &= stops - 1) {
      Special(table, data, size, i + static_cast<size_t>(__builtin_ctz(stops)));
    }
  }
  return size;
}
#endif

inline void TextScan::Special(const KeyTable& table, const char* data, size_t size, size_t at) {
  // The walk may stop where the halves of two bytes only seem to fit: every anchor is checked
  // against the byte before it here, without a call.
  auto anchor = [&](unsigned cls) {
    if (at == 0 || !table.before_[cls][static_cast<unsigned char>(data[at - 1])]) return;
    if (at >= 3 && table.short_[cls].empty()) {
      uint32_t four = 0;
      std::memcpy(&four, data + at - 3, sizeof four);
      const size_t bit = KeyTable::FilterBit(four | 0x20202020u);
      if ((table.filter_[cls][bit / 64] & (1ULL << (bit % 64))) == 0) return;
    }
    Anchor(table, data, size, at, cls);
  };
  switch (data[at]) {
    case '"':
      anchor(kAnchorQuote);
      break;
    case '=':
      lists_[kEquals].push_back(static_cast<uint32_t>(at));
      anchor(kAnchorEquals);
      break;
    case ':':
      anchor(kAnchorColon);
      break;
    case '\n':
      anchor(kAnchorNewline);
      break;
    case '>':
      anchor(kAnchorGreater);
      break;
    case '/':
      anchor(kAnchorSlash);
      break;
    case '@':
      lists_[kAts].push_back(static_cast<uint32_t>(at));
      break;
    case '%':
      if (at + 2 < size && data[at + 1] == '4' && data[at + 2] == '0') lists_[kEncodedAts].push_back(static_cast<uint32_t>(at));
      break;
    case 'P':
      Forward(table, data, size, at, kAnchorUpperP);
      break;
    case 'B':
      Forward(table, data, size, at, kAnchorUpperB);
      break;
    case '\\': {
      Forward(table, data, size, at, kAnchorBackslash);
      // A JSON name written with an escape starts at the last quote before its first backslash:
      // looked for back to the backslash before, past which the answer is the one found then.
      const size_t from = last_backslash_;
      if (const void* quote = memrchr(data + from, '"', at - from); quote != nullptr) {
        quote_before_backslash_ = static_cast<size_t>(static_cast<const char*>(quote) - data);
      }
      last_backslash_ = at;
      if (quote_before_backslash_ != SIZE_MAX) lists_[kJsonNames].push_back(static_cast<uint32_t>(quote_before_backslash_));
      break;
    }
    default:
      break;
  }
}

// Out of line: the walk's loop stays small for the places that are no key.
__attribute__((noinline)) void TextScan::Anchor(const KeyTable& table, const char* data, size_t size, size_t at,
                                                 unsigned cls) {
  auto whole = [&](uint16_t k) {
    const KeyTable::Key& key = table.keys_[k];
    if (at < key.offset) return;
    const size_t start = at - key.offset;
    if (key.text.size() > size - start) return;
    const bool same = key.no_case ? EqualNoCaseAscii(data + start, key.text.data(), key.text.size())
                                  : SameBytes(data + start, key.text.data(), key.text.size());
    if (same) Record(table, start, k);
  };
  if (at >= 3) {
    const uint64_t tail = TailEndingAt(data, at);
    for (const KeyTable::Candidate& candidate : table.buckets_[cls][KeyTable::Bucket(tail)]) {
      if ((tail & candidate.mask) == candidate.tail && (*wanted_)[candidate.key]) whole(candidate.key);
    }
  }
  for (const uint16_t k : table.short_[cls]) {
    if ((*wanted_)[k]) whole(k);
  }
}

__attribute__((noinline)) void TextScan::Forward(const KeyTable& table, const char* data, size_t size, size_t at,
                                                  unsigned cls) {
  for (const uint16_t k : table.forward_[cls]) {
    const KeyTable::Key& key = table.keys_[k];
    if (key.text.size() > size - at || !(*wanted_)[k]) continue;
    const bool same = key.no_case ? EqualNoCaseAscii(data + at, key.text.data(), key.text.size())
                                  : SameBytes(data + at, key.text.data(), key.text.size());
    if (same) Record(table, at, k);
  }
}

}  // namespace wNet::log_masking
