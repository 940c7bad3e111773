#include "veklib/guid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>

#include "ambit/log.h"
#include "veklib/clock.h"

namespace Vek {
namespace {

int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Works on both widths: code units are compared as numbers.
template <typename Char>
bool ParseText(std::basic_string_view<Char> text, std::array<uint8_t, 16>* out) {
  if (text.size() == 38) {
    if (text.front() != Char('{') || text.back() != Char('}')) return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  std::array<uint8_t, 16> bytes{};
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != Char('-')) return false;
      ++i;
      continue;
    }
    const int hi = HexValue(static_cast<uint32_t>(text[i]));
    const int lo = HexValue(static_cast<uint32_t>(text[i + 1]));
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  *out = bytes;
  return true;
}

std::string Format(const std::array<uint8_t, 16>& bytes, int format) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(38);
  if (format == VekGUID::kFormatBraces) s.push_back('{');
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0x0F]);
  }
  if (format == VekGUID::kFormatBraces) s.push_back('}');
  return s;
}

}  // namespace

VekGUID::VekGUID() { Generate(); }

VekGUID::VekGUID(const CStringT<wchar_t>& text) {
  if (!ParseText(text.view(), &bytes_)) Generate();
}

VekGUID::VekGUID(const wchar_t* text) : VekGUID(CStringT<wchar_t>(text)) {}

VekGUID::VekGUID(const CStringT<char>& text) {
  if (!ParseText(text.view(), &bytes_)) Generate();
}

bool VekGUID::Parse(std::string_view text, VekGUID* out) {
  std::array<uint8_t, 16> bytes{};
  if (!ParseText(text, &bytes)) return false;
  if (out != nullptr) out->bytes_ = bytes;
  return true;
}

bool VekGUID::Parse(std::wstring_view text, VekGUID* out) {
  std::array<uint8_t, 16> bytes{};
  if (!ParseText(text, &bytes)) return false;
  if (out != nullptr) out->bytes_ = bytes;
  return true;
}

namespace {

// Every request gets a GUID: random bytes are drawn from OpenSSL a block at a time per thread
// rather than one call per GUID. A forked child draws afresh, so that it never repeats the
// parent's GUIDs.
constexpr size_t kRandomBlock = 512;

std::atomic<uint64_t> g_fork_generation{0};

void CountFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<uint8_t, kRandomBlock> bytes{};
  size_t used = kRandomBlock;
  uint64_t fork_generation = 0;
};

thread_local RandomPool t_random_pool;

// Sixteen random bytes from this thread's block; false when OpenSSL gives none.
bool TakeRandom16(std::array<uint8_t, 16>* out) {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  (void)registered;
  RandomPool& pool = t_random_pool;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used + out->size() > pool.bytes.size() || pool.fork_generation != generation) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    pool.used = 0;
    pool.fork_generation = generation;
  }
  std::memcpy(out->data(), pool.bytes.data() + pool.used, out->size());
  // Bytes handed out are not kept.
  OPENSSL_cleanse(pool.bytes.data() + pool.used, out->size());
  pool.used += out->size();
  return true;
}

}  // namespace

void VekGUID::Generate() {
  if (!TakeRandom16(&bytes_)) {
    // OpenSSL could not seed itself; the kernel's generator is the same source underneath.
    if (::getrandom(bytes_.data(), bytes_.size(), 0) != static_cast<ssize_t>(bytes_.size())) {
      // Still unique within the process: a counter and the clock, never a fixed value.
      static std::atomic<uint64_t> counter{1};
      const uint64_t n = counter.fetch_add(1);
      const int64_t t = clock::WallMicros();
      std::memcpy(bytes_.data(), &n, sizeof(n));
      std::memcpy(bytes_.data() + 8, &t, sizeof(t));
      WLOG(1, "Gd7Rnq2xK4b", << "no random bytes for a GUID; using a counter");
    }
  }
  bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

CStringT<wchar_t> VekGUID::GetStr(int format) const {
  const std::string s = Format(bytes_, format);
  return CStringT<wchar_t>(std::wstring(s.begin(), s.end()));
}

CStringT<char> VekGUID::GetStrA(int format) const { return CStringT<char>(Format(bytes_, format)); }

bool VekGUID::IsNull() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace Vek
