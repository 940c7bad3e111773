/*
 * Runs commuter_file_t and the helpers for file info, move and delete against real files, with a
 * folder of its own for each test. The first tests follow the file position through reads, writes,
 * seek, truncate and close, then the calls that are refused and the effect of the open flags. Two
 * later tests lower the process's file size limit to make a write stop halfway, so they have to
 * put the limit and the signal handler back before they judge the result. The last test checks
 * that the helpers leave existing files and folders alone.
 */
#include "wNet/commuter/commuter_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "test_folder.h"

namespace {

using commuter::commuter_file_t;
using wnet_test::TestFolder;

// Creates a missing file and keeps the content of an existing one. Without kCommuterOpenAlways a
// missing path fails with ENOENT.
constexpr unsigned kReadWriteCreate = commuter::kCommuterOpenReadWrite | commuter::kCommuterOpenAlways;

TEST(CommuterFile, PositionFollowsEveryReadAndWriteAndNegativeOffsetsContinueThere) {
  TestFolder folder;
  commuter_file_t file;
  ASSERT_TRUE(file.open(folder.File("a.bin"), kReadWriteCreate));
  EXPECT_EQ(file.write_at(-1, "hello", 5), 5);
  EXPECT_EQ(file.position(), 5);
  EXPECT_EQ(file.write_at(-1, " world", 6), 6);  // continues where the last write ended
  // The position was 11, so bytes 11 to 19 become the hole: nine zeros before "tail".
  EXPECT_EQ(file.write_at(20, "tail", 4), 4);     // a hole in between reads as zeros
  EXPECT_EQ(file.position(), 24);
  EXPECT_EQ(file.length(), 24);

  char buffer[32] = {};
  EXPECT_EQ(file.read_at(0, buffer, 11), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  EXPECT_EQ(file.position(), 11);
  // 32 bytes are asked for, but from position 11 to the length of 24 there are 13: the nine zeros,
  // then "tail" at buffer + 9.
  EXPECT_EQ(file.read_at(-1, buffer, 32), 13);  // to the end of the file
  EXPECT_EQ(std::string(buffer + 9, 4), "tail");
  // The end of the file answers 0, not -1, so a caller can tell it from a refused read.
  EXPECT_EQ(file.read_at(-1, buffer, 4), 0);    // at the end
  ASSERT_TRUE(file.seek(6));
  EXPECT_EQ(file.read_at(-1, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  ASSERT_TRUE(file.truncate());
  // The read of "world" left the position at 11, so this shows that truncate moves the position
  // back as well as cutting the file.
  EXPECT_EQ(file.position(), 0);
  EXPECT_EQ(file.length(), 0);
}

TEST(CommuterFile, RefusedCallsAnswerMinusOneAndCloseResetsThePosition) {
  TestFolder folder;
  commuter_file_t file;
  char byte = 'x';
  EXPECT_EQ(file.write_at(0, &byte, 1), -1);  // closed
  EXPECT_EQ(file.read_at(0, &byte, 1), -1);
  EXPECT_FALSE(file.seek(0));
  EXPECT_FALSE(file.open(Vek::FilePath(), kReadWriteCreate));
  EXPECT_FALSE(file.open(folder.File("missing"), commuter::kCommuterOpenReadWrite));  // open existing only
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file.open(folder.path(), commuter::kCommuterOpenReadWrite));  // a folder is no file

  ASSERT_TRUE(file.open(folder.File("b"), kReadWriteCreate));
  EXPECT_EQ(file.write_at(0, nullptr, 1), -1);
  // An empty write is refused like a null buffer; 0 is not an answer to expect from it.
  EXPECT_EQ(file.write_at(0, &byte, 0), -1);
  EXPECT_EQ(file.write_at(3, &byte, 1), 1);
  EXPECT_EQ(file.position(), 4);
  file.close();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.position(), 0);
}

TEST(CommuterFile, OpenModesCreateTruncateAndMakePrivateFiles) {
  TestFolder folder;
  const std::string path = folder.File("m");
  ASSERT_TRUE(folder.WriteFile("m", "0123456789"));
  {
    commuter_file_t file;
    ASSERT_TRUE(file.open(path, commuter::kCommuterOpenReadWrite | commuter::kCommuterOpenAlways));
    EXPECT_EQ(file.length(), 10);  // open always keeps what is there
  }
  {
    commuter_file_t file;
    ASSERT_TRUE(file.open(path, commuter::kCommuterOpenReadWrite | commuter::kCommuterOpenAlways |
                                    commuter::kCommuterCreateAlways));
    EXPECT_EQ(file.length(), 0);  // create always wins and truncates
  }
  {
    commuter_file_t file;
    ASSERT_TRUE(file.open(folder.File("private"), kReadWriteCreate | commuter::kCommuterOpenHidden |
                                                      commuter::kCommuterOpenWriteThrough));
    EXPECT_EQ(file.write_at(0, "k", 1), 1);
    EXPECT_TRUE(file.sync_data());
  }
  struct stat st {};
  ASSERT_EQ(stat(folder.File("private").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  commuter_file_t reader;
  ASSERT_TRUE(reader.open(path, 0));
  EXPECT_EQ(reader.write_at(0, "x", 1), -1);  // read only
}

TEST(CommuterFile, AFullDiskFailsTheWriteWithItsReason) {
  TestFolder folder;
  struct rlimit old_limit {};
  // The size limit plays the part of the full disk. It holds for the whole process, so the old
  // values are kept to be put back.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; once it is ignored, a write beyond the limit fails with
  // EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Lowering just the soft limit lets an ordinary process raise it again afterwards.
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  commuter_file_t file;
  ASSERT_TRUE(file.open(folder.File("big"), kReadWriteCreate));
  // Twice the limit: the first 4096 bytes fit and the rest is refused, which gives a write that
  // fails after a part of it reached the file.
  std::string block(8192, 'z');
  errno = 0;
  const int64_t written = file.write_at(0, block.data(), block.size());
  // Taken at once, because restoring the limit and the handler may change errno. Both are restored
  // before the checks, so the test's own output does not meet the limit.
  const int saved = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(written, -1);  // never reported as written in part
  EXPECT_EQ(saved, EFBIG);
  EXPECT_EQ(file.position(), 4096);  // how far the file really got
}

// A reservation allocates without changing what the file holds: its size stays, the reserved bytes
// read as zeros until written, and a write the size limit refuses still fails as before.
TEST(CommuterFile, AReservationKeepsTheSizeAndTheWriteLimits) {
  TestFolder folder;
  commuter_file_t file;
  EXPECT_FALSE(file.reserve(4096));  // closed
  ASSERT_TRUE(file.open(folder.File("reserved"), kReadWriteCreate));
  EXPECT_FALSE(file.reserve(0));
  ASSERT_EQ(file.write_at(0, "head", 4), 4);
  constexpr int64_t kReserved = 1 << 20;
  if (!file.reserve(kReserved)) GTEST_SKIP() << "the file system cannot reserve space (errno " << errno << ")";
  EXPECT_EQ(file.length(), 4);
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("reserved").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them; the file system may
  // use more.
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, kReserved);
  ASSERT_EQ(file.write_at(kReserved / 2, "mid", 3), 3);
  EXPECT_EQ(file.length(), kReserved / 2 + 3);
  // Covers bytes 4 to 524287, between "head" and "mid". It starts as 'x' so that the zeros found
  // later must come from the read.
  std::string between(kReserved / 2 - 4, 'x');
  EXPECT_EQ(file.read_at(4, between.data(), between.size()), static_cast<int64_t>(between.size()));
  EXPECT_EQ(between, std::string(between.size(), '\0'));

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = kReserved;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  (void)file.reserve(2 * kReserved);  // allowed or not: the write below meets the limit either way
  errno = 0;
  // Starts two bytes before the limit of 1048576, so two of the four bytes fit. The write still
  // answers -1, while the length ends exactly at the limit.
  const int64_t written = file.write_at(kReserved - 2, "past", 4);
  const int saved = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(saved, EFBIG);
  EXPECT_EQ(file.length(), kReserved);
}

TEST(CommuterFileHelpers, InfoDeleteAndMoveNeverReplaceAnything) {
  TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("from", "abc"));
  ASSERT_TRUE(folder.WriteFile("taken", "keep"));
  int64_t modified = 0;
  EXPECT_EQ(commuter::commuter_file_info(folder.File("from"), &modified), 3);
  // The bound lies in 2017 when read as microseconds; a current time in seconds or milliseconds
  // would be far below it.
  EXPECT_GT(modified, 1'500'000'000'000'000);  // microseconds since 1970
  EXPECT_EQ(commuter::commuter_file_info(folder.File("nothing")), -1);
  EXPECT_EQ(commuter::commuter_file_info(Vek::FilePath()), -1);

  // Plain rename() would replace the target here. The move has to fail and leave both files with
  // their content.
  EXPECT_FALSE(commuter::commuter_move_file(folder.File("from"), folder.File("taken")));
  EXPECT_EQ(folder.ReadFile("taken"), "keep");
  EXPECT_EQ(folder.ReadFile("from"), "abc");
  EXPECT_FALSE(commuter::commuter_move_file(folder.File("from"), Vek::FilePath()));
  ASSERT_TRUE(commuter::commuter_move_file(folder.File("from"), folder.File("to")));
  EXPECT_EQ(folder.ReadFile("to"), "abc");
  EXPECT_EQ(commuter::commuter_file_info(folder.File("from")), -1);

  EXPECT_FALSE(commuter::commuter_delete_file(folder.path()));  // never a folder
  EXPECT_FALSE(commuter::commuter_delete_file(Vek::FilePath()));
  EXPECT_TRUE(commuter::commuter_delete_file(folder.File("to")));
  EXPECT_FALSE(commuter::commuter_delete_file(folder.File("to")));
}

}  // namespace
