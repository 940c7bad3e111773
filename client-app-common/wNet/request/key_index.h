// One scan of a text for every key of a fixed list (the masking table's keys, the timeline's
// phrases): which keys occur anywhere in it.
//
// A KeyIndex is built once and then only read: any thread may scan with it.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wNet {

// ASCII case folding by table: one load per compared byte.
inline constexpr std::array<unsigned char, 256> kAsciiFold = [] {
  std::array<unsigned char, 256> fold{};
  for (int c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return fold;
}();

// Eight bytes with 'A'-'Z' made small (no other byte changes), as kAsciiFold does to each.
inline uint64_t LowerAscii8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t low7 = x & (0x7F * kOnes);
  const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;     // bit 7: the byte is 'A' or above
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;   // bit 7: the byte is above 'Z'
  const uint64_t capital = atLeastA & ~aboveZ & ~x & (0x80 * kOnes);
  return x | (capital >> 2);
}

inline bool EqualNoCaseAscii(const char* a, const char* b, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t wa = 0;
    uint64_t wb = 0;
    std::memcpy(&wa, a + k, sizeof wa);
    std::memcpy(&wb, b + k, sizeof wb);
    if (LowerAscii8(wa) != LowerAscii8(wb)) return false;
  }
  for (; k < n; ++k)
    if (kAsciiFold[static_cast<unsigned char>(a[k])] != kAsciiFold[static_cast<unsigned char>(b[k])]) return false;
  return true;
}

inline constexpr size_t kMaxKeys = 128;
// Bit k: key k occurs in the text.
using Presence = std::bitset<kMaxKeys>;

// Every key of a fixed list, found in one scan of a text. Bitmaps of the first and of the second
// pair of bytes of every key are checked at each position; only where both match are whole keys
// compared.
class KeyIndex {
 public:
  // The key's number; a key already known keeps its number. -1 for a key too short to index (under
  // three bytes) or beyond the index's size: the caller looks for that one itself.
  int Add(std::string_view key, bool noCase) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i].text == key && keys_[i].noCase == noCase) return static_cast<int>(i);
    if (keys_.size() == kMaxKeys || key.size() < 3) return -1;
    keys_.push_back({std::string(key), noCase});
    const auto index = static_cast<uint8_t>(keys_.size() - 1);
    for (const unsigned char a : Variants(key[0], noCase))
      for (const unsigned char b : Variants(key[1], noCase)) {
        const uint16_t pair = PairOf(a, b);
        pairs_[pair] |= kOpens;
        byOpening_.insert(std::upper_bound(byOpening_.begin(), byOpening_.end(), std::make_pair(pair, index)),
                          std::make_pair(pair, index));
      }
    for (const unsigned char b : Variants(key[1], noCase))
      for (const unsigned char c : Variants(key[2], noCase)) pairs_[PairOf(b, c)] |= kFollows;
    return index;
  }

  Presence Scan(std::string_view text) const {
    Presence found;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    if (size < 3) return found;
    // A key can start at i only where the pair at i opens a key and the pair at i + 1 follows an
    // opening. A pair at i + 1 that does neither rules out both i and i + 1: most text is passed
    // two bytes per table look-up.
    for (size_t i = 0; i + 2 < size; ++i) {
      // Eight, then four bytes a round while the pairs at i + 1, i + 3 (, i + 5 and i + 7) all rule
      // out a key.
      while (i + 8 < size && (pairs_[PairAt(data + i + 1)] | pairs_[PairAt(data + i + 3)] |
                              pairs_[PairAt(data + i + 5)] | pairs_[PairAt(data + i + 7)]) == 0)
        i += 8;
      while (i + 4 < size && pairs_[PairAt(data + i + 1)] == 0 && pairs_[PairAt(data + i + 3)] == 0) i += 4;
      if (i + 2 >= size) break;
      const uint8_t next = pairs_[PairAt(data + i + 1)];
      if (next == 0) {
        ++i;
        continue;
      }
      const uint16_t pair = PairAt(data + i);
      if ((next & kFollows) == 0 || (pairs_[pair] & kOpens) == 0) continue;
      auto it = std::lower_bound(byOpening_.begin(), byOpening_.end(), std::make_pair(pair, uint8_t{0}));
      for (; it != byOpening_.end() && it->first == pair; ++it) {
        const uint8_t k = it->second;
        const Key& key = keys_[k];
        if (found[k] || key.text.size() > size - i) continue;
        const bool same = key.noCase ? EqualNoCaseAscii(text.data() + i, key.text.data(), key.text.size())
                                     : std::memcmp(text.data() + i, key.text.data(), key.text.size()) == 0;
        if (same) found.set(k);
      }
    }
    return found;
  }

 private:
  struct Key {
    std::string text;
    bool noCase;
  };

  // The table index of two successive bytes: their two bytes read as one number in the machine's
  // own order, so that the scan reads a pair with one load.
  static uint16_t PairOf(unsigned char first, unsigned char second) {
    const unsigned char bytes[2] = {first, second};
    return PairAt(bytes);
  }
  static uint16_t PairAt(const unsigned char* bytes) {
    uint16_t pair = 0;
    std::memcpy(&pair, bytes, sizeof pair);
    return pair;
  }

  static std::vector<unsigned char> Variants(char c, bool noCase) {
    const auto lower = kAsciiFold[static_cast<unsigned char>(c)];
    if (!noCase) return {static_cast<unsigned char>(c)};
    std::vector<unsigned char> variants{lower};
    if (lower >= 'a' && lower <= 'z') variants.push_back(static_cast<unsigned char>(lower - 'a' + 'A'));
    return variants;
  }

  std::vector<Key> keys_;
  // For every pair of bytes: kOpens when a key starts with it, kFollows when it is a key's second
  // and third byte.
  static constexpr uint8_t kOpens = 1;
  static constexpr uint8_t kFollows = 2;
  std::array<uint8_t, 65536> pairs_ {};
  std::vector<std::pair<uint16_t, uint8_t>> byOpening_;  // sorted: the keys each opening pair opens
};

}  // namespace wNet
