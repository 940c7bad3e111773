// File helpers: existence, size, folders, whole-file reads and writes, atomic replacement, delete,
// rename, copy and temporary paths.
//
// Every helper answers success as a bool (no exceptions) and leaves its out arguments untouched on
// failure. Files and folders the library creates are private by default (0600 / 0700). Reads are
// bounded: a file larger than the limit is refused, never silently cut short.
//
// Thread-safe (each call is independent; the file system is the shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veklib/file_path.h"
#include "veklib/vek_time.h"

namespace Vek {

inline constexpr size_t kDefaultMaxFileRead = 256u << 20;  // 256 MiB

struct FileInfo {
  int64_t size = 0;
  bool is_directory = false;
  Time last_modified;
};

bool PathExists(const FilePath& path);
bool FileExists(const FilePath& path);       // a regular file (or a link to one)
bool DirectoryExists(const FilePath& path);  // a folder (or a link to one)
bool GetFileInfo(const FilePath& path, FileInfo* info);
bool GetFileSize(const FilePath& path, int64_t* size);

// Creates the folder and every missing parent with `mode`; true when it exists afterwards.
bool CreateDirectories(const FilePath& path, mode_t mode = 0700);

// The whole file into `out`; false when it cannot be read or is larger than `max_size`.
bool ReadFileToString(const FilePath& path, std::string* out, size_t max_size = kDefaultMaxFileRead);
// Creates or truncates the file (with `mode` when it is created) and writes `data`.
bool WriteFile(const FilePath& path, std::string_view data, mode_t mode = 0600);
// Writes all of `data` to the open descriptor `fd`, retrying short writes and interruptions; false
// with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);
bool AppendToFile(const FilePath& path, std::string_view data, mode_t mode = 0600);
// Writes `data` to a temporary file beside `path`, flushes it to disk, renames it over `path` and
// syncs the folder, so a reader sees either the old or the new content, never a part, also after a
// crash. The file gets `mode`. The
// temporary file ("<path>.tmp" and six characters) is locked (flock) while this call uses it, so
// RemoveAbandonedTempFiles can tell it from one a killed process left behind.
bool WriteFileAtomically(const FilePath& path, std::string_view data, mode_t mode = 0600);

// Removes the temporary files of WriteFileAtomically beside `path` that no process uses: this
// user's own regular files whose lock is free and that were last written at least
// `minAgeSeconds` ago (a writer between making and locking its file is never taken for dead).
// Answers how many were removed. For a store's start, after a process was killed mid-write.
size_t RemoveAbandonedTempFiles(const FilePath& path, int64_t minAgeSeconds = 10);

// Deletes a file (not a folder). True when it is gone afterwards (also when it never existed).
bool DeleteFile(const FilePath& path);
// Deletes a file or a whole folder tree (links are removed, not followed).
bool DeletePathRecursively(const FilePath& path);
// Renames `from` to `to`, replacing `to` atomically when it exists (same file system only).
bool ReplaceFile(const FilePath& from, const FilePath& to);
// Renames `from` to `to` only when `to` does not exist.
bool MoveFileNoReplace(const FilePath& from, const FilePath& to);
// Copies a regular file; with `overwrite` false an existing destination makes it fail.
bool CopyFile(const FilePath& from, const FilePath& to, bool overwrite);

// $TMPDIR, or /tmp.
FilePath GetTempDir();
// Creates a new empty file with a unique name (mode 0600) in `dir`; its path goes to `out`.
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* out, std::string_view prefix = "vek");

// The path check of the library's deleting helpers: an absolute path of at most 4095 bytes, with no
// "." or ".." component, no empty component and no NUL, that is not the root.
bool vek_safe_path(const FilePath& path);

}  // namespace Vek
