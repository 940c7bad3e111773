// The one walk over a text that masking needs: every place each key of the masking table occurs,
// and the places the table's own scanners start from ('=', '@', "%40", and the quotes that may open
// a secret JSON name).
//
// A key is found from one byte of it, its anchor: the byte at its end when that is '"', '=', ':',
// '\n', '>' or '/' (or the ':' of a key that ends with ": "), else its first byte when that is 'P',
// 'B' or '\'. The walk looks at the text 32 bytes at a time (with AVX2; else byte by byte): every
// byte and the byte before it are classified by their two halves, and only where the byte can be an
// anchor and the byte before it can stand before one (or the byte is one a scanner wants) does the
// walk stop. There the byte before the anchor and a hash of the bytes before it leave a few keys,
// each of which is ruled out by one compare of the eight bytes that end at the anchor before its
// whole text is compared.
//
// A KeyTable is built once and then only read (any thread); a TextScan belongs to the thread that
// runs it.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wNet::log_masking {

// The keys of a table, each with the byte the walk finds it from.
class KeyTable {
 public:
  KeyTable();

  // The key's number; a key already known keeps its number. -1 for a key the walk cannot find (no
  // byte to find it from, or the table is full): whoever looks for it searches the text itself.
  int Add(std::string_view key, bool noCase);

  // Adds the names (small letters) whose JSON members are secrets: TextScan::json_names lists the
  // quotes that may open one of them.
  void AddSecretJsonNames(const std::string_view* names, size_t count);

  size_t size() const { return keys_.size(); }

  static constexpr size_t kMaxKeys = 256;
  using KeySet = std::bitset<kMaxKeys>;

  // The quoted secret JSON names AddSecretJsonNames added.
  const KeySet& json_names() const { return json_names_; }

 private:
  friend class TextScan;
  static constexpr size_t kBuckets = 64;
  static constexpr size_t kAnchorClasses = 9;

  struct Key {
    std::string text;
    bool no_case = false;
    bool json_name = false;    // a quoted secret JSON name: its starts go to json_names
    uint8_t anchor_class = 0;  // which of the anchor bytes finds it
    uint32_t offset = 0;       // where the anchor byte is in the key
  };
  // A key as the walk compares it: the (at most) eight bytes of the key that end at its anchor,
  // folded (every byte ORed with 0x20), in the bits `mask` keeps of the folded eight bytes of the
  // text that end at the anchor.
  struct Candidate {
    uint64_t tail;
    uint64_t mask;
    uint16_t key;
  };

  // The bucket of the folded eight bytes that end at an anchor (by the last four of them).
  static size_t Bucket(uint64_t folded) {
    return (static_cast<uint32_t>(folded >> 32) * 2654435761u) >> 26;
  }
  // The bit of the folded four bytes that end at an anchor in a class's filter.
  static size_t FilterBit(uint32_t foldedFour) { return (foldedFour * 2654435761u) >> 22; }
  int AddKey(std::string_view key, bool noCase, bool jsonName);
  void Rebuild();

  std::vector<Key> keys_;
  // Per anchor class: the bytes that may stand before the anchor; the keys with at least three
  // bytes before the anchor, by bucket; the others; the keys found from their first byte.
  std::array<std::array<bool, 256>, kAnchorClasses> before_{};
  std::array<std::array<std::vector<Candidate>, kBuckets>, kAnchorClasses> buckets_;
  std::array<std::vector<uint16_t>, kAnchorClasses> short_;
  std::array<std::vector<uint16_t>, kAnchorClasses> forward_;
  // Per anchor class, a filter of the folded four bytes that end at the anchor of its keys with at
  // least three bytes before the anchor (no key ends where its bit is clear).
  std::array<std::array<uint64_t, 16>, kAnchorClasses> filter_{};
  KeySet json_names_;
  // Where the walk stops: a byte whose class bits meet the bits the byte before it allows. Exact
  // per byte, and by the two halves of a byte for 32 bytes at a time (which may stop at more).
  std::array<uint8_t, 256> byte_bits_{};
  std::array<uint8_t, 256> allowed_after_{};
  std::array<uint8_t, 16> allowed_after_high_{};
  std::array<uint8_t, 16> allowed_after_low_{};
};

// Whether the walk may look at 32 bytes at a time where the processor can (the default); tests
// switch it off to check the byte-at-a-time walk against it. Any thread; takes effect at once.
void UseWideWalk(bool wide);

// Where things are in one text. Positions are those of the text as it was scanned.
class TextScan {
 public:
  struct Hit {
    uint32_t start;
    uint16_t key;
  };

  // Walks `text` for the keys of `table` that are in `wanted`.
  void Run(const KeyTable& table, std::string_view text, const KeyTable::KeySet& wanted);

  // Every key occurrence, ordered by the position of the byte it was found from; for one key that
  // is the order of their starts. FirstOf / NextOf go through the occurrences of one key.
  const Hit& hit(int index) const { return hits_[static_cast<size_t>(index)]; }
  const std::vector<Hit>& hits() const { return hits_; }
  int FirstOf(size_t key) const { return key < first_.size() ? first_[key] : -1; }
  int NextOf(int hit) const { return next_[static_cast<size_t>(hit)]; }
  bool Has(size_t key) const { return FirstOf(key) >= 0; }

  // The places of what the scanners start from, in order: every '=', every '@', every "%40", and
  // the quotes that may open a secret JSON name (those that open one as written, and the last
  // quote before each backslash, which may open one written with escapes).
  enum List { kEquals, kAts, kEncodedAts, kJsonNames, kLists };
  struct Places {
    const uint32_t* at;
    size_t count;
  };
  Places places(List list) const { return Places{lists_[list].data(), lists_[list].size()}; }
  // Whether the walk found nothing: no key and no place of any list.
  bool FoundNothing() const {
    if (!hits_.empty()) return false;
    for (const auto& list : lists_)
      if (!list.empty()) return false;
    return true;
  }

  // Lets go of the room a long text made the scan take.
  void Trim();

 private:
  void Special(const KeyTable& table, const char* data, size_t size, size_t at);
  void Anchor(const KeyTable& table, const char* data, size_t size, size_t at, unsigned cls);
  void Forward(const KeyTable& table, const char* data, size_t size, size_t at, unsigned cls);
  const KeyTable::KeySet* wanted_ = nullptr;
  void Record(const KeyTable& table, size_t start, uint16_t key);
  size_t WalkAvx2(const KeyTable& table, const char* data, size_t size);

  std::vector<Hit> hits_;
  std::vector<int> next_;
  std::vector<int> first_;
  std::vector<int> last_;
  std::array<std::vector<uint32_t>, kLists> lists_;
  // The last backslash the walk met and the last quote before it (SIZE_MAX: none).
  size_t last_backslash_ = 0;
  size_t quote_before_backslash_ = 0;
};

}  // namespace wNet::log_masking
