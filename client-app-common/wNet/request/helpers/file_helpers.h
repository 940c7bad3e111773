// File helpers of the request engine: copy, move, delete and the SHA-256 of a file.
//
// Paths are UTF-8 (the request converts its wide paths before it calls these). Every function
// may be called from any thread; none of them logs a path.
#pragma once

#include <string>

namespace QV_webservice {

// What is at a path a file is about to be put at, looked at without following a symbolic link.
enum class TargetState {
  kAbsent,       // nothing there: a new file may be made
  kRegularFile,  // a regular file: it may be replaced
  kFolder,       // a folder: never replaced (a file may go beside it under another name)
  kNotRegular,   // a symbolic link, FIFO, device or socket: never renamed over, unlinked or
                 // truncated, whatever a link points at
  kUnknown,      // it could not be looked at (a file on the way, an unreadable folder, I/O error)
};

// The state of `path` (lstat); kUnknown for a null or empty path.
[[nodiscard]] TargetState CheckPlacementTarget(const char* path);

// True when a file may be put at `path`: nothing is there, or a regular file is. Every place that
// puts a file at a caller's path (a rename over it, a copy over it, a truncating open) asks this
// first and refuses with an error otherwise, leaving what is there untouched.
[[nodiscard]] bool MayReplaceTarget(const char* path);

// True when `path` names a regular file (a symbolic link to one counts) this process can open for
// reading. A FIFO, device, socket or folder is not: a post body must be a file of known size, and
// opening a FIFO would wait for a writer. Looked at without blocking.
[[nodiscard]] bool IsReadableRegularFile(const char* path);

// Copies `source` to `destination`, replacing an existing destination. The copy is written to a
// temporary file beside the destination and renamed over it, so a failed copy leaves the old
// destination as it was. The new content keeps an existing destination's permission bits, and
// its owner and group where this process may set them; a new destination takes the source's
// permission bits. 1 on success; 0 for a null or empty path, a destination that is there but is
// not a regular file (MayReplaceTarget: left untouched) or any failure (nothing left behind).
int CopyFileTo(const char* source, const char* destination);

// Moves `source` to `destination` without ever replacing an existing file (also across file
// systems, where the file is copied and the source then removed). 1 on success; 0 for a null or
// empty path, an existing destination or any failure (the source then stays in place).
int MoveFileTo(const char* source, const char* destination);

// How PlaceFile put a file at its target.
enum class Placement {
  kFailed,   // neither a rename nor a copy put the file there; the source stays, the target as it was
  kRefused,  // the target is there and is not a regular file (a folder, link, FIFO, device or
             // socket): nothing was touched, neither the source nor what is at the target
  kRenamed,  // the source itself became the target (it no longer exists under its old name)
  kCopied,   // the target holds a copy; the source is still there for the caller to delete
};

// Puts `source` at `target`. With `replaceTarget` the source is renamed over any target. Otherwise
// a source with no target beside it on the same file system is renamed (never over a target that
// appears meanwhile); over an existing target the source first takes on the target's permission
// bits (and owner and group where allowed) and is then renamed over it. Only another file system
// gets a copy (CopyFileTo, which keeps an existing target's mode and owner the same way). A target
// that is not a regular file is refused before anything happens, with either replace word.
[[nodiscard]] Placement PlaceFile(const char* source, const char* target, bool replaceTarget);

// Deletes the file at `path` when the platform's safe-path check (Vek::vek_safe_path: absolute,
// no "." or ".." component) accepts the path and it names a regular file or a symbolic link (the
// link itself; never a folder, FIFO, device or socket). 1 when it was deleted, else 0.
int DeleteFileSafely(const char* path);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters. 1 and `hex` set on
// success; 0 with `hex` unchanged for an empty path, a file that cannot be opened, a read error
// or a failed hash step.
int FileSha256Hex(const std::string& path, std::string& hex);

// SHA-256 of a memory block, 64 lower-case hexadecimal characters; empty on a failed hash step.
std::string DataSha256Hex(const void* data, size_t size);

}  // namespace QV_webservice
