// Packing files into a zip archive before they are posted as one form part (zlib + minizip).
//
// Threads: an archive is built and used by one thread at a time (the request's worker while it
// prepares). Paths are UTF-8 and never logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace QV_webservice {

// How adding one file ended.
enum class ZipAddResult {
  kAdded,        // the whole file is in a new entry
  kNotOpened,    // the file could not be opened (or is not a regular file); no entry was made
  kEntryFailed,  // the archive refused a new entry; no entry was made
  kReadFailed,   // reading the file failed part way; the entry in the archive is incomplete
  kWriteFailed,  // writing into the archive failed; the archive is unusable
};

// Adds the file at `path` to the open archive `zip` (a minizip zipFile) as one deflated entry
// named after the file's last path component, under `folder` + "/" when `folder` is not empty.
// The entry carries the file's last-write time (local time) and is a zip64 entry for files of
// 0xFFFFFFFF bytes or more. The file is copied in 4096-byte blocks.
ZipAddResult AddFileToZipEx(void* zip, const std::string& path, const std::string& folder);

// True when the whole file was written into a new entry (AddFileToZipEx answered kAdded).
bool AddFileToZip(void* zip, const std::string& path, const std::string& folder);

// A temporary zip archive of the files a request posts. It is created as a new file in a private
// folder of its own (never beside the posted files), named after the first file plus ".zip", so
// it can neither replace nor later delete a file that existed before. The destructor deletes the
// archive and its folder.
class PostZipArchive {
 public:
  enum class Result {
    kOk,            // the archive holds every file that could be opened
    kNoFiles,       // `paths` was empty or its first path has no file name
    kCannotCreate,  // the private folder, the file or the archive could not be created
    kReadFailed,    // a file could not be read to its end; the archive was removed
    kWriteFailed,   // the archive could not be written; the archive was removed
  };

  PostZipArchive() = default;
  ~PostZipArchive();
  PostZipArchive(const PostZipArchive&) = delete;
  PostZipArchive& operator=(const PostZipArchive&) = delete;
  PostZipArchive(PostZipArchive&& other) noexcept;
  PostZipArchive& operator=(PostZipArchive&& other) noexcept;

  // Builds the archive from `paths` (a previous archive of this object is removed first). A file
  // that cannot be opened is left out and counted in skipped(); a read or write error fails the
  // whole archive.
  Result Build(const std::vector<std::string>& paths);

  // The archive's path; empty unless Build answered kOk.
  const std::string& path() const { return path_; }
  size_t entries() const { return entries_; }
  size_t skipped() const { return skipped_; }

  // Deletes the archive and its private folder (only what Build created).
  void Remove();

 private:
  std::string folder_;  // the private folder Build created, or empty
  std::string path_;
  size_t entries_ = 0;
  size_t skipped_ = 0;
};

}  // namespace QV_webservice
