// A small least-recently-used cache of byte strings kept one file per entry in a directory.
//
// An entry lives in `<dir>/<name>-<key>` and holds exactly the bytes given to `Put`; its
// last-write time is its recency (`Get` refreshes it). When a `Put` leaves as many entries as the
// limit, the older half is deleted. The directory is never created by the cache, and entries are
// shared with every process that uses the same directory (nothing coordinates those processes; a
// reader never sees a half-written entry because entries are written aside and renamed in).
//
// Keys must be plain file names (no separators, not "." or ".."); only files named exactly
// name + "-" + such a key count as entries, so foreign files in the directory are never counted
// or deleted.
//
// Thread-safety: every operation of every instance runs under one process-wide mutex, so any
// thread may call any member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

class DiskLRU {
 public:
  DiskLRU(const std::string& dir, std::string name, int32_t max_entries);

  // The entry's bytes; a key never written gives the file layer's open error.
  [[nodiscard]] ErrorOrResult<Bytes> Get(const std::string& key);
  // Writes (or replaces) the entry, then evicts the older half if the limit is reached.
  [[nodiscard]] Status Put(const std::string& key, const Bytes& bytes);
  // The number of entry files.
  [[nodiscard]] ErrorOrResult<size_t> Size();

  // True for a text that may follow "<name>-" in an entry's file name.
  static bool IsValidKey(const std::string& key);

 private:
  struct EntryFile {
    std::filesystem::path path;
    std::filesystem::file_time_type mtime;
  };

  ErrorOrResult<std::filesystem::path> pathFor(const std::string& key) const;
  ErrorOrResult<std::vector<EntryFile>> getAllFiles() const;
  void evict();

  std::filesystem::path dir_;
  std::string name_;
  int32_t max_entries_;
};

}  // namespace wbtls
