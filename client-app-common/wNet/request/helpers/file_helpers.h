// File helpers of the request engine: copy, move, delete and the SHA-256 of a file.
//
// Paths are UTF-8 (the request converts its wide paths before it calls these). Every function
// may be called from any thread; none of them logs a path.
#pragma once

#include <string>

namespace QV_webservice {

// Copies `source` to `destination`, replacing an existing destination. The copy is written to a
// temporary file beside the destination and renamed over it, so a failed copy leaves the old
// destination as it was. The new content keeps an existing destination's permission bits, and
// its owner and group where this process may set them; a new destination takes the source's
// permission bits. 1 on success; 0 for a null or empty path or any failure (nothing left behind).
int CopyFileTo(const char* source, const char* destination);

// Moves `source` to `destination` without ever replacing an existing file (also across file
// systems, where the file is copied and the source then removed). 1 on success; 0 for a null or
// empty path, an existing destination or any failure (the source then stays in place).
int MoveFileTo(const char* source, const char* destination);

// How PlaceFile put a file at its target.
enum class Placement {
  kFailed,   // neither a rename nor a copy put the file there; the source stays, the target as it was
  kRenamed,  // the source itself became the target (it no longer exists under its old name)
  kCopied,   // the target holds a copy; the source is still there for the caller to delete
};

// Puts `source` at `target`. With `replaceTarget` the source is renamed over any target. Otherwise
// a source with no target beside it on the same file system is renamed (never over a target that
// appears meanwhile); over an existing target the source first takes on the target's permission
// bits (and owner and group where allowed) and is then renamed over it. Only another file system
// gets a copy (CopyFileTo, which keeps an existing target's mode and owner the same way).
[[nodiscard]] Placement PlaceFile(const char* source, const char* target, bool replaceTarget);

// Deletes the file at `path` when the platform's safe-path check (Vek::vek_safe_path: absolute,
// no "." or ".." component) accepts the path and it names a file or a symbolic link (never a
// folder). 1 when it was deleted, else 0.
int DeleteFileSafely(const char* path);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters. 1 and `hex` set on
// success; 0 with `hex` unchanged for an empty path, a file that cannot be opened, a read error
// or a failed hash step.
int FileSha256Hex(const std::string& path, std::string& hex);

// SHA-256 of a memory block, 64 lower-case hexadecimal characters; empty on a failed hash step.
std::string DataSha256Hex(const void* data, size_t size);

}  // namespace QV_webservice
