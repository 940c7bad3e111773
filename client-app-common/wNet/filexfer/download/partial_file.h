// The writer of a download's partial file (`wXfer::PartialFile`): opens it (checking what earlier
// downloads left there), writes bytes at their offsets, compares bytes a resumed range repeats, and
// gives the file its final name.
//
// Failures report the errno of the failing call as the precise reason (access denied, no space,
// name too long, too large); ENOSPC and EDQUOT are FILE_NO_SPACE. The file is opened write-through:
// its data is flushed to the device (fdatasync) when it closes, so a rename after a close never
// publishes a name whose data could still be lost.
//
// Threads: used only on "xfer_download_task_runner".
#pragma once

#include <cstddef>
#include <cstdint>

#include "wNet/commuter/commuter_file.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"

namespace wXfer {

class PartialFile {
 public:
  // Compared bytes at most per call.
  static constexpr size_t kMaxMatchBytes = 0x6400000;  // 100 MiB

  PartialFile(bool move_first, bool always_move) : move_first_(move_first), always_move_(always_move) {}
  // Detached: only closed. Otherwise closed and deleted.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens `full_path` (created when missing) and checks it against `bytes_so_far`: a file written
  // in one piece is cut back to it (shorter: FILE_SIZE_TOO_SHORT_SIZE_ZERO / _ABOVE_ZERO); a
  // sliced file must hold at least that many bytes (..._PARSE variants). A path that is there but
  // is not a regular file is refused (FILE_ACCESS_DENIED).
  [[nodiscard]] DownloadInterruptReason Initialize();
  // Writes all of `data` at `offset`; bytes_so_far grows by `length`.
  [[nodiscard]] DownloadInterruptReason WriteAt(int64_t offset, const char* data, size_t length);
  // True when the file holds exactly `data` at `offset`.
  [[nodiscard]] bool MatchesAt(int64_t offset, const char* data, size_t length);
  // Gives the file the name `target`. The target is replaced in one step (rename over it), never
  // deleted first; across file systems a copy is written beside the target, flushed and renamed
  // over it, then this file is removed. On failure the target is as it was and this file stays
  // where it was. A target that is there and is not a regular file (a folder, link, FIFO, device)
  // is refused with FILE_ACCESS_DENIED.
  [[nodiscard]] DownloadInterruptReason MoveTo(const Vek::FilePath& target);
  // Closes and deletes the file; it counts as detached afterwards.
  void Discard();
  // Closes the file; true when it was open.
  bool Close();
  bool IsOpen() const { return handle_.is_open(); }

  Vek::FilePath full_path;
  int64_t bytes_so_far = 0;
  bool detached = false;
  bool has_slices = false;

 private:
  commuter::commuter_file_t handle_;
  bool move_first_;
  bool always_move_;
};

// The reason for a failed file call with errno `error`: access denied, no space (ENOSPC and
// EDQUOT), name too long and too large keep their own reasons; EBUSY, ENOMEM and too many open
// files are transient; 0 is NONE; anything else FILE_FAILED.
DownloadInterruptReason ReasonFromErrno(int error);

}  // namespace wXfer
