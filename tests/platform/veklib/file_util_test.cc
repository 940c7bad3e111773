/*
 * Tests the path type on plain text and the file functions on a real folder. The file tests work
 * inside a directory that the fixture makes and removes, and they check results through file
 * contents, permission bits and directory listings. Much of the attention goes to refusals: a
 * failed call must leave the caller's output and the existing files as they were.
 */
#include "veklib/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Vek::FilePath;

class FileUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests of this fixture do not meet in one directory.
    dir_ = FilePath(::testing::TempDir())
               .Append(std::string("veklib-files-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left, since some tests count or list every file in
    // the folder.
    Vek::DeletePathRecursively(dir_);
    ASSERT_TRUE(Vek::CreateDirectories(dir_));
  }
  void TearDown() override { Vek::DeletePathRecursively(dir_); }
  static mode_t Mode(const FilePath& p) {
    // Starts zeroed, so a path that stat cannot reach gives mode 0, which matches neither 0600 nor
    // 0700.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  FilePath dir_;
};

TEST(FilePathTest, ComponentOperations) {
  FilePath p("/data/dl/movie.mp4.crdownload");
  // Only the last suffix counts as the extension, so removing it uncovers .mp4, which
  // ReplaceExtension then swaps; the new extension may be given without its dot.
  EXPECT_EQ(p.Extension(), ".crdownload");
  EXPECT_EQ(p.RemoveExtension().value(), "/data/dl/movie.mp4");
  EXPECT_EQ(p.RemoveExtension().ReplaceExtension("mkv").value(), "/data/dl/movie.mkv");
  EXPECT_EQ(p.DirName().value(), "/data/dl");
  EXPECT_EQ(p.BaseName().value(), "movie.mp4.crdownload");
  EXPECT_EQ(FilePath("/data/dl/").BaseName().value(), "dl");
  EXPECT_EQ(FilePath("name").DirName().value(), ".");
  EXPECT_EQ(FilePath("/x").DirName().value(), "/");
  // A leading dot belongs to the name, and a dot in a parent folder, as in the next check, does
  // not count.
  EXPECT_EQ(FilePath("/home/.profile").Extension(), "");
  EXPECT_EQ(FilePath("/a.b/c").Extension(), "");
  EXPECT_EQ(FilePath("/a").Append("b").Append("c.txt").value(), "/a/b/c.txt");
  EXPECT_EQ(FilePath("/a/").Append("b").value(), "/a/b");
  EXPECT_EQ(FilePath("/a").Append("/etc/passwd").value(), "/a");  // an absolute part is refused
  // Only a component that is exactly two dots refers to the parent; a name that merely begins with
  // them does not.
  EXPECT_TRUE(FilePath("/a/../b").ReferencesParent());
  EXPECT_FALSE(FilePath("/a/..b").ReferencesParent());
  // Wide text is stored as UTF-8, where U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(FilePath(L"/t\u00E9l\u00E9").value(), "/t\xC3\xA9l\xC3\xA9");
  EXPECT_EQ(FilePath("/t\xC3\xA9").AsWide(), L"/t\u00E9");
}

TEST_F(FileUtil, WritesReadsAndSizesWholeFiles) {
  const FilePath f = dir_.Append("a").Append("b").Append("data.bin");
  ASSERT_TRUE(Vek::CreateDirectories(f.DirName()));
  EXPECT_EQ(Mode(f.DirName()), 0700u);
  std::string payload(100000, '\0');
  // Steps of 7 pass through all 256 byte values, NUL included, so a read or write that treats the
  // data as text would show up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(Vek::WriteFile(f, payload));
  EXPECT_EQ(Mode(f), 0600u);
  int64_t size = 0;
  ASSERT_TRUE(Vek::GetFileSize(f, &size));
  EXPECT_EQ(size, 100000);
  std::string back;
  ASSERT_TRUE(Vek::ReadFileToString(f, &back));
  EXPECT_EQ(back, payload);
  ASSERT_TRUE(Vek::AppendToFile(f, "tail"));
  ASSERT_TRUE(Vek::ReadFileToString(f, &back));
  EXPECT_EQ(back.substr(100000), "tail");

  std::string untouched = "keep";
  // The file now holds 100004 bytes against a limit of 1000. The refusals that follow must also
  // leave the output string alone.
  EXPECT_FALSE(Vek::ReadFileToString(f, &untouched, 1000));  // too large: refused, not cut
  EXPECT_EQ(untouched, "keep");
  EXPECT_FALSE(Vek::ReadFileToString(dir_.Append("missing"), &untouched));
  EXPECT_FALSE(Vek::ReadFileToString(dir_, &untouched));
  EXPECT_FALSE(Vek::GetFileSize(dir_, &size));
}

TEST_F(FileUtil, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const FilePath f = dir_.Append("store.json");
  // The old file gets wider permissions on purpose: 0600 afterwards shows that the mode comes from
  // the new write and is not inherited.
  ASSERT_TRUE(Vek::WriteFile(f, "old content", 0644));
  ASSERT_TRUE(Vek::WriteFileAtomically(f, "new", 0600));
  std::string back;
  ASSERT_TRUE(Vek::ReadFileToString(f, &back));
  EXPECT_EQ(back, "new");
  EXPECT_EQ(Mode(f), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.value())) ++entries;
  // A single entry means the temporary became the target and no second file stayed behind.
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(Vek::WriteFileAtomically(dir_, "x"));  // a folder is never replaced
  // The parent folder does not exist, and the write fails instead of creating it.
  EXPECT_FALSE(Vek::WriteFileAtomically(dir_.Append("no").Append("such"), "x"));
}

TEST_F(FileUtil, LeftoversOfAKilledAtomicWriteGoAndNothingElse) {
  const FilePath f = dir_.Append("record.cfg");
  ASSERT_TRUE(Vek::WriteFileAtomically(f, "saved"));
  // What a writer killed between its temporary and its rename leaves, beside look-alikes.
  const std::string kept[] = {"record.cfg", "record.cfg.tmp", "record.cfg.tmpABCDEFG", "other.cfg.tmpABCDEF",
                              "record.cfgXtmpABCDEF"};
  // The look-alikes each miss the pattern of target name, ".tmp" and six characters in one way: no
  // suffix, seven characters, another target, or no dot before "tmp". The target itself is skipped
  // so that its saved text survives.
  for (const std::string& name : kept) {
    if (name != "record.cfg") {
      ASSERT_TRUE(Vek::WriteFile(dir_.Append(name), "x"));
    }
  }
  ASSERT_TRUE(Vek::WriteFile(dir_.Append("record.cfg.tmpA1b2C3"), "half"));
  // A temporary whose writer still holds its lock is in use and stays.
  const FilePath busy = dir_.Append("record.cfg.tmpBusy01");
  ASSERT_TRUE(Vek::WriteFile(busy, "writing"));
  // An flock lock belongs to the open file description, so a second open conflicts with it even
  // within the same process.
  const int holder = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Vek::RemoveAbandonedTempFiles(f), 0u);  // all younger than the default age
  // An age of 0 rules out no file as too young, so only the lock still protects the busy one and
  // the half-written one is the single removal.
  EXPECT_EQ(Vek::RemoveAbandonedTempFiles(f, 0), 1u);
  ::close(holder);
  // Removed by hand now that the lock is released, so that the listing can be compared with the
  // kept names alone.
  ASSERT_TRUE(Vek::DeleteFile(busy));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir_.value())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  std::string back;
  ASSERT_TRUE(Vek::ReadFileToString(f, &back));
  EXPECT_EQ(back, "saved");
}

TEST_F(FileUtil, DeleteRenameAndCopy) {
  const FilePath a = dir_.Append("a");
  const FilePath b = dir_.Append("b");
  const FilePath c = dir_.Append("c");
  ASSERT_TRUE(Vek::WriteFile(a, "A"));
  ASSERT_TRUE(Vek::WriteFile(b, "B"));
  // The refused move must leave the source too, because the next step copies it.
  EXPECT_FALSE(Vek::MoveFileNoReplace(a, b));  // b exists
  ASSERT_TRUE(Vek::CopyFile(a, c, false));
  // The last argument allows overwriting: the same copy is refused with false and goes through
  // with true.
  EXPECT_FALSE(Vek::CopyFile(b, c, false));
  ASSERT_TRUE(Vek::CopyFile(b, c, true));
  std::string text;
  ASSERT_TRUE(Vek::ReadFileToString(c, &text));
  EXPECT_EQ(text, "B");
  // Moves a over the existing b, so b now reads "A" and the name a is free for the move back.
  ASSERT_TRUE(Vek::ReplaceFile(a, b));
  ASSERT_TRUE(Vek::ReadFileToString(b, &text));
  EXPECT_EQ(text, "A");
  EXPECT_FALSE(Vek::FileExists(a));
  ASSERT_TRUE(Vek::MoveFileNoReplace(b, a));
  EXPECT_TRUE(Vek::FileExists(a));
  EXPECT_TRUE(Vek::DeleteFile(a));
  EXPECT_TRUE(Vek::DeleteFile(a));  // already gone
  EXPECT_FALSE(Vek::DeleteFile(dir_));  // never a folder
  EXPECT_TRUE(Vek::DirectoryExists(dir_));
}

TEST_F(FileUtil, TemporaryFilesAreUniqueAndPrivate) {
  FilePath t1, t2;
  ASSERT_TRUE(Vek::CreateTemporaryFileInDir(dir_, &t1));
  ASSERT_TRUE(Vek::CreateTemporaryFileInDir(dir_, &t2, "pre"));
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t2.DirName(), dir_);
  EXPECT_EQ(t2.BaseName().value().substr(0, 3), "pre");
  EXPECT_EQ(Mode(t1), 0600u);
  // A prefix with a path separator could place the file outside the given folder, so it is
  // refused.
  EXPECT_FALSE(Vek::CreateTemporaryFileInDir(dir_, &t1, "../x"));
  EXPECT_FALSE(Vek::GetTempDir().empty());
}

TEST(SafePath, AcceptsOnlyPlainAbsolutePaths) {
  EXPECT_TRUE(Vek::vek_safe_path(FilePath("/tmp/dl/file.txt")));
  // Refused in turn: empty, the root alone, relative, a parent step, a dot step, a doubled slash
  // and a trailing slash.
  for (const char* bad : {"", "/", "relative/file", "/tmp/../etc/passwd", "/tmp/./x", "/tmp//x", "/tmp/x/"}) {
    EXPECT_FALSE(Vek::vek_safe_path(FilePath(bad))) << bad;
  }
  // The explicit length of 8 keeps the NUL and the b; without it the text would end early and pass
  // as /tmp/a.
  EXPECT_FALSE(Vek::vek_safe_path(FilePath(std::string("/tmp/a\0b", 8))));
  // At 5001 characters this is longer than the 4096 that Linux allows for a path.
  EXPECT_FALSE(Vek::vek_safe_path(FilePath("/" + std::string(5000, 'a'))));
}

}  // namespace
