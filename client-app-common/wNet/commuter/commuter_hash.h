// The digests of an upload's source file, computed on the commuter engine's hashing thread as
// dependences (commuter_dependence.h): the whole file's SHA-256 before an upload's init request,
// and the per-part SHA-1 digests (with the whole file's SHA-1) that "third" uploads of type 66
// send.
//
// A dependence never reports an error: a missing result is the failure, and the session decides
// (an upload without digest sends none; too few part digests fail it).
//
// The source file travels with the dependence: the session hands its open file over at
// construction and takes it back with `take_file` when the dependence comes back; a dependence
// deleted with the file still in it (cancelled, or the engine stopped) closes it.
//
// Reading: sequentially from the file's current position, in blocks of at most 32 KiB (SHA-256) or
// 1 MiB (SHA-1, hashed part by part), so memory stays small whatever the part size. The SHA-256
// gives up once 10 s of the platform clock passed (checked every 4 MiB), so a very large or slow
// file delays its upload by at most that long. Both stop early, without result, once they are
// cancelled or the hashing thread is told to stop.
//
// Threads: made and deleted on the curl thread; `run` on the hashing thread while no other thread
// touches the object (except the cancelled flag); results and `take_file` on the curl thread after
// the hand-back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_file.h"

namespace commuter {

class commuter_curlsession_sha256_dependence : public commuter_curlsession_dependence {
 public:
  // The whole-file SHA-256 gives up after this long.
  static constexpr int64_t kBudgetMicros = 10000000;
  // The time is looked at each time this much was read.
  static constexpr int64_t kBudgetCheckBytes = 4194304;

  commuter_curlsession_sha256_dependence(std::wstring session_id, std::unique_ptr<commuter_file_t> file, int64_t size);
  void run(const std::atomic<int>* running) override;

  // 64 lower-case hex characters; empty when not computed.
  const std::string& digest() const { return digest_; }
  int64_t size() const { return size_; }
  std::unique_ptr<commuter_file_t> take_file() { return std::move(file_); }

 private:
  std::unique_ptr<commuter_file_t> file_;
  int64_t size_;
  std::string digest_;
};

class commuter_curlsession_sha1_dependence : public commuter_curlsession_dependence {
 public:
  commuter_curlsession_sha1_dependence(std::wstring session_id, std::unique_ptr<commuter_file_t> file, int64_t size,
                                       int64_t part_size);
  void run(const std::atomic<int>* running) override;

  // Base64 of each part's 20-byte SHA-1, in file order (fewer than the parts after a short read).
  const std::vector<std::string>& part_digests() const { return part_digests_; }
  // Base64 of the whole file's SHA-1 (of the parts read whole); empty when not computed.
  const std::string& whole_digest() const { return whole_digest_; }
  int64_t size() const { return size_; }
  int64_t part_size() const { return part_size_; }
  std::unique_ptr<commuter_file_t> take_file() { return std::move(file_); }

 private:
  std::unique_ptr<commuter_file_t> file_;
  int64_t size_;
  int64_t part_size_;
  std::vector<std::string> part_digests_;
  std::string whole_digest_;
};

}  // namespace commuter
