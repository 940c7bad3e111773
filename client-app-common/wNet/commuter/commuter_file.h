// The file wrapper of the commuter engine (`commuter_file_t`) and its file helpers. The download
// engine's partial files write through the same wrapper.
//
// The wrapper is a descriptor with a remembered 64-bit position: a read or write at an offset moves
// there first (a negative offset means "where the last one ended"), so two streams writing one file
// at different places never disturb each other's position bookkeeping. Other openers may read and
// write the same file meanwhile (nothing locks it).
//
// Failures answer -1 or false and leave errno as the failing call set it, so a caller can tell
// "no space" from "access denied".
//
// Threads: one wrapper is used by one thread at a time; the free functions may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veklib/file_path.h"

namespace commuter {

// Open mode bits of commuter_file_t::open.
enum commuter_open_mode : unsigned {
  kCommuterOpenReadWrite = 1,     // read and write access (else read only)
  kCommuterOpenWriteThrough = 2,  // durability asked for: the data is synced when the file closes
  kCommuterOpenAlways = 4,        // create the file when it is missing
  kCommuterCreateAlways = 8,      // create or truncate; takes precedence over kCommuterOpenAlways
  kCommuterOpenHidden = 16,       // a private file: created with mode 0600
};

class commuter_file_t {
 public:
  commuter_file_t() = default;
  commuter_file_t(const commuter_file_t&) = delete;
  commuter_file_t& operator=(const commuter_file_t&) = delete;
  ~commuter_file_t() { close(); }

  // Opens `path` with the mode bits above and keeps the descriptor; the position is not changed.
  // False for an empty path or when the file cannot be opened (errno tells why). A file that is
  // open already is closed first.
  [[nodiscard]] bool open(const Vek::FilePath& path, unsigned mode);
  // Closes an open file (after syncing it when it was opened write-through); closed and position 0
  // in any case.
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Reads up to `length` bytes at `offset` (a negative offset: at the position). The count read
  // (0 at the end of the file), or -1 for a missing buffer, a length of 0, a closed file or a failed
  // read. The position advances by the count.
  int64_t read_at(int64_t offset, void* buffer, size_t length);
  // Writes `length` bytes at `offset` (a negative offset: at the position), all of them: a short
  // write is continued. The count written, or -1 for a missing buffer, a length of 0, a closed file
  // or a failed write (errno tells why; nothing is reported as written that is not).
  int64_t write_at(int64_t offset, const void* buffer, size_t length);
  // Moves the position to `offset` from the start; false when closed or for a negative offset.
  [[nodiscard]] bool seek(int64_t offset);
  // Cuts the file to 0 bytes and moves the position there.
  [[nodiscard]] bool truncate();
  // Cuts (or extends) the file to `length` bytes; the position is not changed.
  [[nodiscard]] bool set_length(int64_t length);
  // Allocates the file's blocks up to `length` bytes without changing its size (the bytes read as
  // zeros until written). Later writes and their writeback then allocate nothing: a sync on another
  // thread no longer holds the file's block map while the writer waits for it. False when closed,
  // when the file system cannot, or when the space is not there (nothing else changes then).
  [[nodiscard]] bool reserve(int64_t length);
  // Flushes the file's data to the device (fdatasync); false when closed or on failure.
  [[nodiscard]] bool sync_data();
  // The file's size, or -1 when closed or on failure.
  int64_t length() const;

  int64_t position() const { return position_; }
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  int64_t position_ = 0;
  bool write_through_ = false;
};

// Size of the file at `path` (-1 for an empty path or when it cannot be read); with
// `last_write_us` the last modification time in microseconds since 1970.
int64_t commuter_file_info(const Vek::FilePath& path, int64_t* last_write_us = nullptr);
// Deletes a file (never a folder). False for an empty path or on failure.
[[nodiscard]] bool commuter_delete_file(const Vek::FilePath& path);
// Moves `from` to `to`, which must not exist (the move refuses to replace anything). Across file
// systems the file is copied, synced and the original deleted. False when either path is empty or
// on failure (nothing is half-moved: a failed copy is removed again).
[[nodiscard]] bool commuter_move_file(const Vek::FilePath& from, const Vek::FilePath& to);

}  // namespace commuter
