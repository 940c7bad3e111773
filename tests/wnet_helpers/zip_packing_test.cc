// AddFileToZip and the temporary post archive, checked with the unzip command.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "temp_dir.h"
#include "wNet/request/helpers/zip_packing.h"

namespace {

using namespace QV_webservice;
using wnet_helpers_test::ReadAll;
using wnet_helpers_test::TempDir;

// Runs a shell command and returns its standard output and exit status.
std::string Run(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose waits, so a command with much output cannot block on
  // a full pipe. The value is the raw wait status, not the exit code: 0 still means success, but
  // an exit code of 1 arrives as 256 on Linux.
  status = ::pclose(p);
  return out;
}

// Single quotes keep spaces and dollar signs literal for the shell. The string itself must hold no
// single quote, as that would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The entry names `unzip -Z1` lists (one per line); the archive must also pass `unzip -t`.
std::vector<std::string> Entries(const std::string& zip) {
  int status = 0;
  Run("unzip -tq " + Quote(zip) + " >/dev/null 2>&1", status);
  // A failed check does not stop the function, so the caller still gets whatever names can be
  // listed.
  EXPECT_EQ(status, 0) << "unzip -t failed";
  std::string listing = Run("unzip -Z1 " + Quote(zip) + " 2>/dev/null", status);
  std::vector<std::string> names;
  size_t pos = 0;
  // Splits at newlines: "a\nb\n" yields "a" from position 0 and "b" from position 2, then position
  // 4 equals the size and ends the loop. A last line without a newline ends at the listing's size,
  // and empty lines are dropped.
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    if (nl > pos) names.push_back(listing.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return names;
}

// The exit status is dropped, so a missing entry can look like an empty one. Callers check the
// names with Entries first.
std::string EntryContent(const std::string& zip, const std::string& entry) {
  int status = 0;
  return Run("unzip -p " + Quote(zip) + " " + Quote(entry), status);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class ZipFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the private archive folders inside this test's folder.
    platform::settings::Set("paths.post_zip", Json::Value(dir_.File("archives")));
  }
  // The setting outlives the fixture object, so a later test would still be pointed at this test's
  // folder without this.
  void TearDown() override { platform::settings::Set("paths.post_zip", Json::Value()); }

  // Files left in the archive folder (private folders included).
  size_t LeftInArchiveFolder() {
    // The error_code overloads do not throw: if the folder was never made, the iterator starts at
    // its end and the count is 0. Folders count as well as files, so 0 also proves that the
    // private folder is gone.
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.File("archives"), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  TempDir dir_;
};

TEST_F(ZipFixture, AddFileToZipWritesEntriesUnzipCanRead) {
  std::string exact = dir_.Write("exact.bin", std::string(8192, 'q'));  // two full blocks
  std::string small = dir_.Write("a.txt", "hello zip");
  std::string empty = dir_.Write("empty.txt", "");
  std::string zip_path = dir_.File("out.zip");
  zipFile zip = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);

  struct Case {
    std::string path;
    std::string folder;
    ZipAddResult result;
  };
  const Case cases[] = {
      {exact, "", ZipAddResult::kAdded},
      {small, "dir", ZipAddResult::kAdded},
      {empty, "", ZipAddResult::kAdded},
      {dir_.File("missing.txt"), "", ZipAddResult::kNotOpened},
      {dir_.path(), "", ZipAddResult::kNotOpened},  // a folder is no file
  };
  // All rows go into one open archive in order. The two kNotOpened rows must leave no entry
  // behind, which the exact list of names below proves.
  for (const auto& c : cases) EXPECT_EQ(AddFileToZipEx(zip, c.path, c.folder), c.result) << c.path;
  EXPECT_FALSE(AddFileToZip(nullptr, small, ""));
  // zipClose writes the central directory, so unzip can read the archive only after it.
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

  EXPECT_EQ(Entries(zip_path), (std::vector<std::string>{"exact.bin", "dir/a.txt", "empty.txt"}));
  EXPECT_EQ(EntryContent(zip_path, "exact.bin"), std::string(8192, 'q'));
  EXPECT_EQ(EntryContent(zip_path, "dir/a.txt"), "hello zip");
  EXPECT_EQ(EntryContent(zip_path, "empty.txt"), "");
}

TEST_F(ZipFixture, ReadErrorIsAFailure) {
  std::string zip_path = dir_.File("out.zip");
  zipFile zip = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  // /proc/self/mem opens as a regular file but reading its first page fails (EIO).
  EXPECT_EQ(AddFileToZipEx(zip, "/proc/self/mem", ""), ZipAddResult::kReadFailed);
  EXPECT_FALSE(AddFileToZip(zip, "/proc/self/mem", ""));
  zipClose(zip, nullptr);
}

TEST_F(ZipFixture, PostArchiveIsNewAndLeavesExistingFilesAlone) {
  std::string first = dir_.Write("photo.raw", std::string(10000, 'p'));
  std::string second = dir_.Write("notes.txt", "notes");
  // A file that happens to have the name the archive would get beside the first file.
  std::string neighbour = dir_.Write("photo.raw.zip", "precious");

  PostZipArchive archive;
  // A file that cannot be opened is skipped and counted, and the build still succeeds with the
  // other two.
  ASSERT_EQ(archive.Build({first, dir_.File("missing"), second}), PostZipArchive::Result::kOk);
  EXPECT_EQ(archive.entries(), 2u);
  EXPECT_EQ(archive.skipped(), 1u);
  ASSERT_FALSE(archive.path().empty());
  EXPECT_NE(archive.path(), neighbour);
  // The same file name at a different path means the archive lies in another folder than the
  // neighbour.
  EXPECT_EQ(std::filesystem::path(archive.path()).filename(), "photo.raw.zip");
  EXPECT_EQ(Entries(archive.path()), (std::vector<std::string>{"photo.raw", "notes.txt"}));
  EXPECT_EQ(EntryContent(archive.path(), "photo.raw"), std::string(10000, 'p'));

  // Copied first, so the lookup after Remove does not depend on what path() returns by then.
  std::string built = archive.path();
  archive.Remove();
  EXPECT_FALSE(Exists(built));
  EXPECT_EQ(ReadAll(neighbour), "precious");
  EXPECT_EQ(LeftInArchiveFolder(), 0u);
}

TEST_F(ZipFixture, ReadErrorRemovesOnlyTheNewArchive) {
  std::string first = dir_.Write("report.pdf", "pdf bytes");
  std::string neighbour = dir_.Write("report.pdf.zip", "precious");
  PostZipArchive archive;
  // The readable file comes first, so the failure strikes after a good entry and a partly filled
  // archive has to be cleaned up.
  EXPECT_EQ(archive.Build({first, "/proc/self/mem"}), PostZipArchive::Result::kReadFailed);
  EXPECT_TRUE(archive.path().empty());
  EXPECT_EQ(ReadAll(neighbour), "precious");
  EXPECT_EQ(ReadAll(first), "pdf bytes");
  EXPECT_EQ(LeftInArchiveFolder(), 0u);
}

TEST_F(ZipFixture, DestructorAndMoveKeepOneOwner) {
  std::string first = dir_.Write("a.txt", "a");
  std::string built;
  {
    PostZipArchive archive;
    ASSERT_EQ(archive.Build({first}), PostZipArchive::Result::kOk);
    // The moved-from object must give up its path, since both destructors run at the end of this
    // block and only one may own the file.
    PostZipArchive moved(std::move(archive));
    EXPECT_TRUE(archive.path().empty());
    built = moved.path();
    EXPECT_TRUE(Exists(built));
  }
  EXPECT_FALSE(Exists(built));
  EXPECT_EQ(LeftInArchiveFolder(), 0u);

  PostZipArchive none;
  // Neither an empty list nor a path that ends in a slash leaves anything to pack.
  EXPECT_EQ(none.Build({}), PostZipArchive::Result::kNoFiles);
  EXPECT_EQ(none.Build({dir_.path() + "/"}), PostZipArchive::Result::kNoFiles);
}

}  // namespace
