// The partial-file writer on real files in scratch folders: what an earlier download left, writes
// and comparisons, the final placing (never over something that is not a regular file, never
// deleting the target first, across file systems through a flushed copy) and a full disk.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "download_test_util.h"
#include "wNet/filexfer/download/partial_file.h"

namespace wxfer_test {
namespace {

using wXfer::DownloadInterruptReason;
using wXfer::PartialFile;

// Runs PartialFile on real scratch files: resuming with Initialize, writing and comparing with
// WriteAt and MatchesAt, then placing with MoveTo. Two parameterised fixtures take their starting
// state and expected reason from tables, while the plain tests cover sequences that do not fit a
// row. The path and the resume fields must be set before Initialize, and writing needs the file it
// opened, whereas MoveTo also works on a closed one. Results are mostly checked through the file
// system, not just through the object's own fields.
struct InitCase {
  const char* name;
  bool sliced;
  int64_t bytes_so_far;
  int64_t existing;  // -1: no file
  DownloadInterruptReason reason;
  int64_t size_after;  // -1: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InitCase. Without it a failing row is printed as raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class PartialFileInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(PartialFileInit, ChecksWhatAnEarlierDownloadLeft) {
  const InitCase& c = GetParam();
  wnet_test::TestFolder folder;
  const std::string path = folder.File("f.crdownload");
  // Zero makes an empty file while -1 leaves the path absent, so the two are separate starting
  // states even where the expected reason is the same.
  if (c.existing >= 0) {
    ASSERT_TRUE(WriteBytes(path, Payload(static_cast<size_t>(c.existing))));
  }
  PartialFile file(false, false);
  file.full_path = path;
  // These fields stand for what the earlier download recorded. Initialize weighs them against the
  // real length on disk, so they are set before the call.
  file.bytes_so_far = c.bytes_so_far;
  file.has_slices = c.sliced;
  EXPECT_EQ(file.Initialize(), c.reason);
  // A refused file must not stay open: for example, 500 bytes on disk against 1000 recorded gives
  // a reason and IsOpen() is false.
  EXPECT_EQ(file.IsOpen(), c.reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  if (c.size_after >= 0) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size_after);
  }
  file.detached = true;
}

// With 1000 bytes recorded and 1500 on disk, an unsliced file is cut to 1000, because nothing
// accounts for the tail. A sliced file keeps all 1500, since slices may lie beyond the count.
// Files that are too short keep their length, and the sliced ones report the _PARSE form of the
// reason.
INSTANTIATE_TEST_SUITE_P(
    Table, PartialFileInit,
    ::testing::Values(
        InitCase{"longer_is_cut_back", false, 1000, 1500, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE, 1000},
        InitCase{"equal", false, 1000, 1000, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE, 1000},
        InitCase{"shorter", false, 1000, 500, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO, 500},
        InitCase{"missing_is_made_empty", false, 1000, -1, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO, 0},
        InitCase{"empty", false, 1000, 0, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO, 0},
        InitCase{"fresh", false, 0, -1, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE, 0},
        InitCase{"sliced_shorter", true, 1000, 500, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO_PARSE, 500},
        InitCase{"sliced_empty", true, 1000, 0, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO_PARSE, 0},
        InitCase{"sliced_longer_kept", true, 1000, 1500, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE, 1500}));

TEST(PartialFile, RefusesAPartialPathThatIsNoRegularFile) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(WriteBytes(folder.File("elsewhere"), "keep me"));
  // The link leads to an ordinary writable file, so an open that followed it would succeed. The
  // refusal has to come from looking at the link itself.
  ASSERT_EQ(::symlink(folder.File("elsewhere").c_str(), folder.File("link.crdownload").c_str()), 0);
  // Nobody holds the other end of this FIFO, so a blocking write-only open would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(folder.File("fifo.crdownload").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.File("dir.crdownload").c_str(), 0700), 0);
  for (const char* name : {"link.crdownload", "fifo.crdownload", "dir.crdownload"}) {
    PartialFile file(false, false);
    file.full_path = folder.File(name);
    EXPECT_EQ(file.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED) << name;
    file.Discard();  // deletes nothing that is not a regular file
    EXPECT_TRUE(Exists(folder.File(name))) << name;
  }
  // Shows that neither Initialize nor Discard reached through the link to cut, write or delete the
  // file behind it.
  EXPECT_EQ(folder.ReadFile("elsewhere"), "keep me");
}

TEST(PartialFile, WritesGrowTheCountAndComparisonsReadBack) {
  wnet_test::TestFolder folder;
  PartialFile file(false, false);
  file.full_path = folder.File("f.crdownload");
  ASSERT_EQ(file.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  // Offset 0 equals the count of a fresh file, so this is a plain append and has_slices stays
  // false.
  ASSERT_EQ(file.WriteAt(0, "hello world", 11), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  EXPECT_EQ(file.bytes_so_far, 11);
  EXPECT_FALSE(file.has_slices);
  EXPECT_EQ(file.WriteAt(11, "", 0), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  struct MatchCase {
    int64_t offset;
    const char* data;
    size_t length;
    bool matches;
  };
  // The file holds 11 bytes, offsets 0 to 10. "rld!" at 8 agrees on three bytes but needs a fourth
  // at offset 11, past the end, so it is no match. Offset 12 starts beyond the end. Zero length
  // matches trivially, and a null pointer with a length is answered with false.
  const MatchCase cases[] = {{0, "hello", 5, true},  {6, "world", 5, true}, {6, "worle", 5, false},
                             {8, "rld!", 4, false},  {12, "x", 1, false},   {3, "", 0, true},
                             {0, nullptr, 3, false}};
  for (const MatchCase& c : cases) EXPECT_EQ(file.MatchesAt(c.offset, c.data, c.length), c.matches) << c.offset;
  // The count is 11, so writing at 20 leaves bytes 11 to 19 as a hole. From here the count no
  // longer tells where the data ends.
  ASSERT_EQ(file.WriteAt(20, "z", 1), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);  // a write elsewhere: sliced
  EXPECT_TRUE(file.has_slices);
  file.Close();
  // The first byte is still "h" on disk, so only the closed state can make this false.
  EXPECT_FALSE(file.MatchesAt(0, "h", 1));  // closed
  EXPECT_EQ(file.WriteAt(21, "z", 1), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED);
  // Discard works by path and still removes the file after Close.
  file.Discard();
  EXPECT_FALSE(Exists(folder.File("f.crdownload")));
}

// What MoveTo meets at the target. The last three values change the target path itself and put
// nothing there.
enum class TargetKind { kNone, kRegular, kFolder, kFifo, kLink, kSamePath, kMissingParent, kDeepMissing };

struct MoveCase {
  const char* name;
  TargetKind target;
  DownloadInterruptReason reason;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class PartialFileMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(PartialFileMove, PlacesTheFileOrLeavesEverythingAsItWas) {
  const MoveCase& c = GetParam();
  wnet_test::TestFolder folder;
  const std::string partial = folder.File("f.bin.crdownload");
  std::string target = folder.File("f.bin");
  // Written for every row, although only the link row points at it, so the check at the end can
  // run without a condition.
  ASSERT_TRUE(WriteBytes(folder.File("victim"), "not yours"));
  switch (c.target) {
    case TargetKind::kNone:
      break;
    case TargetKind::kRegular:
      ASSERT_TRUE(WriteBytes(target, "old target"));
      break;
    case TargetKind::kFolder:
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      break;
    case TargetKind::kFifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      break;
    case TargetKind::kLink:
      // A bare rename would replace the link and leave the victim alone, but the expected result
      // is still a refusal with the link's row reporting access denied.
      ASSERT_EQ(::symlink(folder.File("victim").c_str(), target.c_str()), 0);
      break;
    case TargetKind::kSamePath:
      target = partial;
      break;
    case TargetKind::kMissingParent:
      target = folder.File("sub/f.bin");
      break;
    case TargetKind::kDeepMissing:
      // Two levels are missing here, against one in "sub/f.bin". MoveTo makes a single missing
      // parent but not a chain of them.
      target = folder.File("a/b/f.bin");
      break;
  }
  PartialFile file(false, false);
  file.full_path = partial;
  ASSERT_EQ(file.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(70000);
  ASSERT_EQ(file.WriteAt(0, body.data(), body.size()), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);

  // The file is deliberately still open, so the move also has to deal with the handle it holds.
  EXPECT_EQ(file.MoveTo(target), c.reason);
  EXPECT_TRUE(file.IsOpen());  // it was open: it is open again under its (new or old) name
  if (c.reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) {
    EXPECT_EQ(file.full_path.value(), target);
    EXPECT_EQ(ReadWholeFile(target), body);
    // In the same-path row the target is the partial, so it must still exist after a successful
    // move.
    if (target != partial) {
      EXPECT_FALSE(Exists(partial));
    }
  } else {
    EXPECT_EQ(file.full_path.value(), partial);  // the partial stays where it was
    EXPECT_EQ(ReadWholeFile(partial), body);
  }
  EXPECT_EQ(ReadWholeFile(folder.File("victim")), "not yours");
  file.detached = true;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialFileMove,
    ::testing::Values(MoveCase{"new_target", TargetKind::kNone, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      MoveCase{"over_a_file", TargetKind::kRegular, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      MoveCase{"same_path", TargetKind::kSamePath, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      MoveCase{"parent_made", TargetKind::kMissingParent, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      MoveCase{"folder", TargetKind::kFolder, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
                      MoveCase{"fifo", TargetKind::kFifo, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
                      MoveCase{"symlink", TargetKind::kLink, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
                      MoveCase{"deep_missing", TargetKind::kDeepMissing, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED}));

// On another file system the file reaches its target as a flushed copy renamed over it.
TEST(PartialFile, MovesAcrossFileSystemsThroughACopyBesideTheTarget) {
  wnet_test::TestFolder folder;
  // The limit is 1 MiB. A rename between two file systems fails with EXDEV, which forces the copy.
  ScratchTmpfs other(folder.File("other"), 1 << 20);
  if (!other.ok()) GTEST_SKIP() << "no private tmpfs here";
  const std::string target = other.path() + "/f.bin";
  ASSERT_TRUE(WriteBytes(target, "old"));
  PartialFile file(false, false);
  file.full_path = folder.File("f.bin.crdownload");
  ASSERT_EQ(file.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(100000);
  ASSERT_EQ(file.WriteAt(0, body.data(), body.size()), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  // Covers moving a closed file, where the table above moves an open one.
  file.Close();
  EXPECT_EQ(file.MoveTo(target), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  EXPECT_EQ(ReadWholeFile(target), body);
  EXPECT_FALSE(Exists(folder.File("f.bin.crdownload")));

  // Too big for the other file system: the old target stays, so does the partial, no copy is left.
  PartialFile big(false, false);
  big.full_path = folder.File("g.bin.crdownload");
  ASSERT_EQ(big.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  // 2 MiB is 2097152 bytes against a capacity of 1048576, so the copy must run out of room
  // partway.
  const std::string large = Payload(2 << 20);
  ASSERT_EQ(big.WriteAt(0, large.data(), large.size()), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  big.Close();
  EXPECT_EQ(big.MoveTo(target), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE);
  EXPECT_EQ(ReadWholeFile(target), body);
  EXPECT_EQ(ReadWholeFile(folder.File("g.bin.crdownload")), large);
  EXPECT_EQ(FolderEntries(other.path()), std::vector<std::string>{"f.bin"});  // no copy left behind
  // always_move refuses the copy.
  PartialFile moving(false, true);
  // Never initialized: MoveTo takes the file from its path alone. It is the same 2 MiB partial
  // that the failed move left behind.
  moving.full_path = folder.File("g.bin.crdownload");
  // Copying this file gave FILE_NO_SPACE above, so FILE_FAILED shows that the copy was refused and
  // not merely too big. It is also what EXDEV maps to.
  EXPECT_EQ(moving.MoveTo(target), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED);
  EXPECT_EQ(ReadWholeFile(target), body);
  moving.detached = true;
  big.detached = true;
}

// A full disk is FILE_NO_SPACE and keeps what was written; with room again the writing goes on.
TEST(PartialFile, AFullDiskIsNoSpaceAndKeepsTheBytes) {
  wnet_test::TestFolder folder;
  ScratchTmpfs disk(folder.File("disk"), 256 * 1024);
  std::unique_ptr<FileSizeLimit> limit;
  std::string dir = disk.ok() ? disk.path() : folder.path();
  // Where no tmpfs can be mounted, a file size limit of the same 256 KiB stands in. It fails
  // writes with EFBIG instead of ENOSPC, hence the two expected reasons below.
  if (!disk.ok()) {
    limit = std::make_unique<FileSizeLimit>(256 * 1024);
    if (!limit->ok()) GTEST_SKIP() << "neither a private tmpfs nor a file size limit here";
  }
  PartialFile file(false, false);
  file.full_path = dir + "/f.crdownload";
  ASSERT_EQ(file.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(64 * 1024);
  DownloadInterruptReason reason = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
  int64_t offset = 0;
  // At most four 64 KiB pieces fit in 256 KiB, so the fifth write fails at the latest. The bound
  // of 16 ends the loop if no failure is ever reported.
  for (int i = 0; i < 16 && reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE; ++i) {
    reason = file.WriteAt(offset, body.data(), body.size());
    if (reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) offset += static_cast<int64_t>(body.size());
  }
  EXPECT_EQ(reason, disk.ok() ? wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE
                              : wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE);
  // The offset moves only after a successful write, so equality means the failed piece added
  // nothing to the count.
  EXPECT_EQ(file.bytes_so_far, offset);
  EXPECT_GT(offset, 0);
  file.detached = true;
}

TEST(PartialFile, ErrnoGivesThePreciseReason) {
  struct ErrnoCase {
    int error;
    DownloadInterruptReason reason;
  };
  // Zero must map to no error. EIO and EXDEV share the general FILE_FAILED, while EMFILE and EBUSY
  // count as transient because the condition can pass.
  const ErrnoCase cases[] = {{0, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                             {EACCES, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
                             {EROFS, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
                             {ENOSPC, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE},
                             {EDQUOT, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE},
                             {ENAMETOOLONG, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG},
                             {EFBIG, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE},
                             {EMFILE, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TRANSIENT_ERROR},
                             {EBUSY, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TRANSIENT_ERROR},
                             {EIO, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED},
                             {EXDEV, wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED}};
  for (const ErrnoCase& c : cases) EXPECT_EQ(wXfer::ReasonFromErrno(c.error), c.reason) << c.error;
}

}  // namespace
}  // namespace wxfer_test
