/*
 * Computes upload digests by reading a source file in sequence from offset 0, as work run with a
 * pointer to a running flag. Both classes own the file while they hash, check for cancellation and
 * the flag before each read, and leave their results empty when the file is missing, closed or has
 * no size. The caller reads the results and takes the file back after `run` has returned.
 */
#include "wNet/commuter/commuter_upload_hash.h"

#include <algorithm>

#include "wNet/filexfer/upload/upload_digest.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

namespace commuter {

namespace {

constexpr size_t kSha1BlockBytes = 65536;

}  // namespace

commuter_upload_sha256_dependence::commuter_upload_sha256_dependence(std::wstring session_id,
                                                                     std::unique_ptr<commuter_file_t> file,
                                                                     int64_t size)
    : commuter_curlsession_dependence(std::move(session_id)), file_(std::move(file)), size_(size) {}

void commuter_upload_sha256_dependence::run(const std::atomic<int>* running) {
  if (file_ == nullptr || !file_->is_open() || size_ <= 0) return;
  int64_t offset = 0;
  // The digest code pulls data through this callback, which keeps the position itself: only a
  // positive read moves `offset`. Cancellation or a dropped flag is reported as -1, like a failed
  // read.
  const wXfer::DigestReadFunction read = [&](char* buffer, size_t size) -> int64_t {
    if (is_cancelled() || (running != nullptr && running->load() == 0)) return -1;
    const int64_t got = file_->read_at(offset, buffer, size);
    if (got > 0) offset += got;
    return got;
  };
  std::string hex;
  // `hex` is moved to the result on success alone, so a partial digest is not exposed.
  if (wXfer::Sha256OfSource(read, size_, nullptr, wXfer::Sha256Budget{}, hex) == wXfer::DigestStatus::kOk) {
    result_ = std::move(hex);
  }
}

commuter_upload_sha1_dependence::commuter_upload_sha1_dependence(std::wstring session_id,
                                                                 std::unique_ptr<commuter_file_t> file, int64_t size,
                                                                 int64_t part_size)
    : commuter_curlsession_dependence(std::move(session_id)),
      file_(std::move(file)),
      size_(size),
      part_size_(std::min(part_size, size)) {}

// Feeds every block to two digests, so one pass over the file yields both the part and the whole
// values. With a size of 150000 and parts of 100000, the reads are 65536, 34464 and 50000 bytes,
// giving two part entries.
void commuter_upload_sha1_dependence::run(const std::atomic<int>* running) {
  if (file_ == nullptr || !file_->is_open() || size_ <= 0 || part_size_ <= 0) return;
  // Blocks, not a part-sized buffer: the part size is the server's choice.
  std::string block(kSha1BlockBytes, '\0');
  wnetutils::Digest whole(wnetutils::DigestKind::kSha1);
  wnetutils::Digest part(wnetutils::DigestKind::kSha1);
  int64_t offset = 0;
  while (offset < size_) {
    // The last part is cut at the file size, so it may be shorter than the others.
    const int64_t part_end = std::min(size_, offset + part_size_);
    bool short_read = false;
    while (offset < part_end) {
      // Checked per block, so a stop need not wait for a large part. Returning here leaves
      // `whole_` empty, while entries of finished parts remain.
      if (is_cancelled()) return;
      if (running != nullptr && running->load() == 0) return;
      const size_t want = static_cast<size_t>(std::min<int64_t>(part_end - offset, kSha1BlockBytes));
      const int64_t got = file_->read_at(offset, block.data(), want);
      // Anything but the full block counts as short, including an error or the end of a file that
      // has shrunk.
      if (got != static_cast<int64_t>(want)) {
        short_read = true;
        break;
      }
      (void)part.Update(block.data(), want);
      (void)whole.Update(block.data(), want);
      offset += got;
    }
    // Leaves before the unfinished part can get an entry, so each entry covers a part read in
    // full.
    if (short_read) break;
    const std::string digest = part.Final();
    if (digest.empty()) return;
    parts_.push_back(wnetutils::Base64Encode(digest));
  }
  const std::string digest = whole.Final();
  if (!digest.empty()) whole_ = wnetutils::Base64Encode(digest);
}

}  // namespace commuter
