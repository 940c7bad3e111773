// The digests an upload session needs before it may go on, computed on the engine's hashing
// thread: the whole source file's SHA-256 (lower-case hex; given up after 10 s on the platform
// clock, the upload then carries no digest) and, for server-chosen part sizes, the Base64 SHA-1
// of every part and of the whole file. The session's source file travels with the dependence and
// comes back with its result.
//
// Threads: made and taken back on the curl thread; `run` on the hashing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_file.h"

namespace commuter {

class commuter_upload_sha256_dependence : public commuter_curlsession_dependence {
 public:
  commuter_upload_sha256_dependence(std::wstring session_id, std::unique_ptr<commuter_file_t> file, int64_t size);
  void run(const std::atomic<int>* running) override;
  // Empty when stopped, cancelled, over time or the file could not be read whole.
  const std::string& result() const { return result_; }
  std::unique_ptr<commuter_file_t> take_file() { return std::move(file_); }

 private:
  std::unique_ptr<commuter_file_t> file_;
  int64_t size_;
  std::string result_;
};

class commuter_upload_sha1_dependence : public commuter_curlsession_dependence {
 public:
  commuter_upload_sha1_dependence(std::wstring session_id, std::unique_ptr<commuter_file_t> file, int64_t size,
                                  int64_t part_size);
  void run(const std::atomic<int>* running) override;
  // One per part read whole, in file order (fewer when a read fell short).
  const std::vector<std::string>& part_results() const { return parts_; }
  const std::string& whole_result() const { return whole_; }
  std::unique_ptr<commuter_file_t> take_file() { return std::move(file_); }

 private:
  std::unique_ptr<commuter_file_t> file_;
  int64_t size_;
  int64_t part_size_;
  std::vector<std::string> parts_;
  std::string whole_;
};

}  // namespace commuter
