/*
 * Turns an upload's open source file into digests by pulling blocks through one shared reader that
 * also watches for cancellation and the thread's stop flag. The SHA-256 run makes one pass over
 * the whole source under a time budget. The SHA-1 run hashes part after part and feeds the same
 * blocks to a second digest, so the file is read once for both results. Both clear old results
 * first and rely on the file standing at its start, because nothing here seeks.
 */
#include "wNet/commuter/commuter_hash.h"

#include <algorithm>

#include "wNet/filexfer/upload/upload_digest.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

namespace commuter {

namespace {

// Reads the source from its current position; a cancelled dependence or a stopping thread reads
// nothing more (the digest then has no result).
wXfer::DigestReadFunction SourceReader(commuter_file_t* file, const commuter_curlsession_dependence* dependence,
                                       const std::atomic<int>* running) {
  return [file, dependence, running](char* buffer, size_t size) -> int64_t {
    // A null `running` means there is no stop flag to watch, so only cancellation can end the
    // reading early.
    if (dependence->is_cancelled() || (running != nullptr && running->load() == 0)) return -1;
    return file->read_at(-1, buffer, size);
  };
}

}  // namespace

commuter_curlsession_sha256_dependence::commuter_curlsession_sha256_dependence(std::wstring session_id,
                                                                               std::unique_ptr<commuter_file_t> file,
                                                                               int64_t size)
    : commuter_curlsession_dependence(std::move(session_id)), file_(std::move(file)), size_(size) {}

void commuter_curlsession_sha256_dependence::run(const std::atomic<int>* running) {
  digest_.clear();
  // An empty file gets no digest either: size 0 returns here with the result left empty.
  if (file_ == nullptr || !file_->is_open() || size_ <= 0) return;
  wXfer::Sha256Budget budget;
  budget.max_micros = kBudgetMicros;
  budget.check_every_bytes = kBudgetCheckBytes;
  std::string hex;
  // Cancellation and stop are looked at again after success, because either may arrive after the
  // last block was read.
  if (wXfer::Sha256OfSource(SourceReader(file_.get(), this, running), size_, nullptr, budget, hex) ==
          wXfer::DigestStatus::kOk &&
      !is_cancelled() && (running == nullptr || running->load() != 0)) {
    digest_ = std::move(hex);
  }
}

commuter_curlsession_sha1_dependence::commuter_curlsession_sha1_dependence(std::wstring session_id,
                                                                           std::unique_ptr<commuter_file_t> file,
                                                                           int64_t size, int64_t part_size)
    : commuter_curlsession_dependence(std::move(session_id)), file_(std::move(file)), size_(size), part_size_(part_size) {}

void commuter_curlsession_sha1_dependence::run(const std::atomic<int>* running) {
  part_digests_.clear();
  whole_digest_.clear();
  if (file_ == nullptr || !file_->is_open() || size_ <= 0 || part_size_ <= 0) return;
  const int64_t part = std::min(part_size_, size_);
  wnetutils::Digest whole(wnetutils::DigestKind::kSha1);
  // One reader serves all parts: each part starts where the previous one left the file position.
  const wXfer::DigestReadFunction source = SourceReader(file_.get(), this, running);
  // Each block of a part feeds the whole file's digest too.
  const wXfer::DigestReadFunction read = [&source, &whole](char* buffer, size_t size) -> int64_t {
    const int64_t got = source(buffer, size);
    // Only a positive count is hashed; a failure's -1 would turn into a huge length in the cast.
    if (got > 0) whole.Update(buffer, static_cast<size_t>(got));
    return got;
  };
  for (int64_t remaining = size_; remaining > 0;) {
    // The last part may be shorter: 10 MiB in parts of 4 MiB gives lengths 4, 4 and 2, hence three
    // digests.
    const int64_t length = std::min(part, remaining);
    std::string base64;
    const wXfer::DigestStatus status = wXfer::Sha1Base64OfRange(read, length, base64);
    if (is_cancelled()) return;
    if (status != wXfer::DigestStatus::kOk) break;  // a short read: the parts so far
    part_digests_.push_back(std::move(base64));
    remaining -= length;
    if (running != nullptr && running->load() == 0) break;
  }
  if (is_cancelled() || (running != nullptr && running->load() == 0)) return;
  const std::string raw = whole.Final();
  if (!raw.empty()) whole_digest_ = wnetutils::Base64Encode(raw);
}

}  // namespace commuter
