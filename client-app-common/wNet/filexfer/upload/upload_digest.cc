/*
 * Hashes a source block by block through one shared read loop. Both functions empty their output
 * first and fill it only after the loop has consumed the full length and the digest has given its
 * bytes. The loop asks a callback after each block whether to go on; the SHA-256 function uses
 * that for its stop flag and time budget, while the SHA-1 function always goes on.
 */
#include "wNet/filexfer/upload/upload_digest.h"

#include <algorithm>
#include <memory>
#include <new>

#include "veklib/clock.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

namespace wXfer {

namespace {

constexpr size_t kSha256BlockBytes = 32768;
constexpr size_t kSha1BlockBytes = 65536;

// Feeds `length` bytes from `read` to `digest`; `keepGoing` is asked after every block.
template <typename KeepGoing>
DigestStatus Feed(const DigestReadFunction& read, int64_t length, size_t blockBytes, wnetutils::Digest& digest,
                  KeepGoing keepGoing) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[blockBytes]);
  if (buffer == nullptr) return DigestStatus::kFailed;
  int64_t remaining = length;
  while (remaining > 0) {
    // Keeps the last request within the range: 70000 bytes in blocks of 32768 are asked for as
    // 32768, 32768 and 4464 when each read is full.
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(blockBytes)));
    const int64_t got = read(buffer.get(), want);
    if (got < 0) return DigestStatus::kReadError;
    if (got == 0) return DigestStatus::kShortRead;
    if (static_cast<size_t>(got) > want) return DigestStatus::kReadError;  // a reader that overran its buffer
    if (!digest.Update(buffer.get(), static_cast<size_t>(got))) return DigestStatus::kFailed;
    remaining -= got;
    // Asked after the last block too, so a stop or a spent budget found then still discards a
    // complete read.
    const DigestStatus verdict = keepGoing(length - remaining);
    if (verdict != DigestStatus::kOk) return verdict;
  }
  return DigestStatus::kOk;
}

}  // namespace

DigestStatus Sha256OfSource(const DigestReadFunction& read, int64_t size, const std::atomic<bool>* stop,
                            const Sha256Budget& budget, std::string& hex) {
  hex.clear();
  if (!read || size <= 0) return DigestStatus::kFailed;
  wnetutils::Digest digest(wnetutils::DigestKind::kSha256);
  const int64_t start = Vek::clock::MonotonicMicros();
  // Without a check interval the budget is checked once, after the last byte. With 4 MiB and full
  // 32 KiB blocks it is checked every 128 blocks.
  int64_t nextCheck = budget.check_every_bytes > 0 ? budget.check_every_bytes : size;
  const DigestStatus status = Feed(read, size, kSha256BlockBytes, digest, [&](int64_t done) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return DigestStatus::kStopped;
    if (budget.max_micros > 0 && done >= nextCheck) {
      nextCheck = done + (budget.check_every_bytes > 0 ? budget.check_every_bytes : size);
      if (Vek::clock::MonotonicMicros() - start >= budget.max_micros) return DigestStatus::kOverBudget;
    }
    return DigestStatus::kOk;
  });
  if (status != DigestStatus::kOk) return status;
  const std::string raw = digest.Final();
  if (raw.empty()) return DigestStatus::kFailed;
  hex = wnetutils::HexEncode(raw);
  return DigestStatus::kOk;
}

DigestStatus Sha1Base64OfRange(const DigestReadFunction& read, int64_t length, std::string& base64) {
  base64.clear();
  if (!read || length <= 0) return DigestStatus::kFailed;
  wnetutils::Digest digest(wnetutils::DigestKind::kSha1);
  const DigestStatus status = Feed(read, length, kSha1BlockBytes, digest, [](int64_t) { return DigestStatus::kOk; });
  if (status != DigestStatus::kOk) return status;
  const std::string raw = digest.Final();
  // An empty result counts as a failure, so the caller does not get the Base64 of nothing as a
  // digest.
  if (raw.empty()) return DigestStatus::kFailed;
  base64 = wnetutils::Base64Encode(raw);
  return DigestStatus::kOk;
}

}  // namespace wXfer
