// File copy, move, delete and SHA-256.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "wNet/request/helpers/file_helpers.h"

namespace {

using namespace QV_webservice;
using wnet_helpers_test::ReadAll;
using wnet_helpers_test::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CopyFileTo, CopiesAndReplaces) {
  TempDir dir;
  std::string src = dir.Write("src.bin", std::string(100000, 'x') + "end");
  std::string dst = dir.Write("dst.bin", "old");
  ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dst.c_str(), 0640), 0);
  EXPECT_EQ(CopyFileTo(src.c_str(), dst.c_str()), 1);
  EXPECT_EQ(ReadAll(dst), ReadAll(src));
  EXPECT_EQ(ReadAll(src).size(), 100003u);
  // The destination it replaced keeps its mode; a new one takes the source's.
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string fresh = dir.File("fresh.bin");
  EXPECT_EQ(CopyFileTo(src.c_str(), fresh.c_str()), 1);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CopyFileTo, FailureIsReportedAndKeepsTheDestination) {
  TempDir dir;
  std::string src = dir.Write("src.bin", "new");
  std::string dst = dir.Write("dst.bin", "old");
  struct Case {
    const char* source;
    const char* destination;
  };
  const std::string missing = dir.File("missing");
  const std::string into_missing_dir = dir.File("no/such/dir/file");
  const Case cases[] = {
      {nullptr, dst.c_str()},         {src.c_str(), nullptr},
      {"", dst.c_str()},              {missing.c_str(), dst.c_str()},
      {dir.path().c_str(), dst.c_str()},  // a folder is not copied
      {src.c_str(), into_missing_dir.c_str()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyFileTo(c.source, c.destination), 0);
    EXPECT_EQ(ReadAll(dst), "old");
  }
  EXPECT_FALSE(Exists(into_missing_dir));
}

TEST(MoveFileTo, MovesWithoutReplacing) {
  TempDir dir;
  std::string src = dir.Write("src.bin", "payload");
  std::string dst = dir.File("dst.bin");
  EXPECT_EQ(MoveFileTo(src.c_str(), dst.c_str()), 1);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(ReadAll(dst), "payload");

  // An existing destination is never replaced; the source stays.
  std::string other = dir.Write("other.bin", "other");
  EXPECT_EQ(MoveFileTo(other.c_str(), dst.c_str()), 0);
  EXPECT_EQ(ReadAll(dst), "payload");
  EXPECT_EQ(ReadAll(other), "other");

  EXPECT_EQ(MoveFileTo(dir.File("missing").c_str(), dir.File("x").c_str()), 0);
  EXPECT_EQ(MoveFileTo(nullptr, dst.c_str()), 0);
  EXPECT_EQ(MoveFileTo(other.c_str(), ""), 0);
  EXPECT_EQ(ReadAll(other), "other");
}

TEST(MoveFileTo, AcrossFileSystems) {
  TempDir dir;
  struct stat here, shm;
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  char pattern[] = "/dev/shm/wnet_helpers_move_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other_fs = pattern;
  std::string src = dir.Write("src.bin", "across");
  std::string dst = other_fs + "/dst.bin";
  EXPECT_EQ(MoveFileTo(src.c_str(), dst.c_str()), 1);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(ReadAll(dst), "across");
  // Still never replacing: the source stays when the destination exists.
  std::string again = dir.Write("again.bin", "second");
  EXPECT_EQ(MoveFileTo(again.c_str(), dst.c_str()), 0);
  EXPECT_EQ(ReadAll(dst), "across");
  EXPECT_EQ(ReadAll(again), "second");
  ::unlink(dst.c_str());
  ::rmdir(other_fs.c_str());
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder on another file system than `dir`, or empty when there is none.
std::string OtherFileSystemFolder(const TempDir& dir) {
  struct stat here, shm;
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) return {};
  char pattern[] = "/dev/shm/wnet_helpers_place_XXXXXX";
  return ::mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string();
}

// Each row: where the target is, whether one exists, the replace word, and how the file must get
// there. A rename keeps the source's inode; a copy leaves the source for the caller. Only another
// file system costs a copy.
TEST(PlaceFile, RenamesWhereNothingIsReplacedAndCopiesOtherwise) {
  TempDir dir;
  const std::string otherFs = OtherFileSystemFolder(dir);
  struct Case {
    const char* name;
    bool otherFileSystem;
    bool targetExists;
    bool replaceTarget;
    Placement expected;
  };
  const Case cases[] = {
      {"no target", false, false, false, Placement::kRenamed},
      {"no target, replace word", false, false, true, Placement::kRenamed},
      {"existing target", false, true, false, Placement::kRenamed},
      {"existing target, replace word", false, true, true, Placement::kRenamed},
      {"other file system", true, false, false, Placement::kCopied},
      {"other file system, existing target", true, true, false, Placement::kCopied},
      {"other file system, replace word", true, true, true, Placement::kCopied},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.otherFileSystem && otherFs.empty()) continue;
    const std::string content = "payload " + std::to_string(n);
    const std::string source = dir.Write("src" + std::to_string(n) + ".qxdownload", content);
    const std::string target = (c.otherFileSystem ? otherFs : dir.path()) + "/target" + std::to_string(n++) + ".bin";
    if (c.targetExists) {
      std::ofstream(target, std::ios::binary) << "old";
      ASSERT_EQ(ReadAll(target), "old") << c.name;
    }
    const ino_t sourceInode = Inode(source);
    EXPECT_EQ(PlaceFile(source.c_str(), target.c_str(), c.replaceTarget), c.expected) << c.name;
    EXPECT_EQ(ReadAll(target), content) << c.name;
    if (c.expected == Placement::kRenamed) {
      EXPECT_FALSE(Exists(source)) << c.name;
      EXPECT_EQ(Inode(target), sourceInode) << c.name;
    } else {
      EXPECT_EQ(ReadAll(source), content) << c.name;
    }
    ::unlink(source.c_str());
    ::unlink(target.c_str());
  }
  if (!otherFs.empty()) ::rmdir(otherFs.c_str());
}

// Content placed over an existing target keeps the target's permission bits (never set-id bits)
// and, where this process may set them, its owner and group; a new target takes the source's
// bits. Each row: the source's mode, the existing target's mode (0: none), the mode expected.
TEST(PlaceFile, AnExistingTargetKeepsItsModeAndOwner) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  // Another owner only where this process may give files away.
  const uid_t otherUid = root ? 4242 : ::geteuid();
  const gid_t otherGid = root ? 4343 : ::getegid();
  struct Case {
    mode_t source;
    mode_t target;
    mode_t expected;
  };
  const Case cases[] = {
      {0600, 0644, 0644},
      {0644, 0600, 0600},
      {0600, 0640, 0640},
      {0755, 04750, 0750},  // a set-user-id target: the new content gets the permission bits only
      {0640, 0, 0640},      // no target: the source's own bits
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "row " + std::to_string(n);
    const std::string source = dir.Write("src" + std::to_string(n) + ".qxdownload", "new " + name);
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0) << name;
    const std::string target = dir.File("target" + std::to_string(n++) + ".bin");
    if (c.target != 0) {
      std::ofstream(target, std::ios::binary) << "old";
      ASSERT_EQ(::chmod(target.c_str(), c.target), 0) << name;
      ASSERT_EQ(::chown(target.c_str(), otherUid, otherGid), 0) << name;
    }
    ASSERT_NE(PlaceFile(source.c_str(), target.c_str(), false), Placement::kFailed) << name;
    EXPECT_EQ(ReadAll(target), "new " + name);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << name;
    if (c.target != 0) {
      EXPECT_EQ(st.st_uid, otherUid) << name;
      EXPECT_EQ(st.st_gid, otherGid) << name;
    }
    ::unlink(source.c_str());
    ::unlink(target.c_str());
  }
}

TEST(PlaceFile, FailureKeepsSourceAndTarget) {
  TempDir dir;
  const std::string source = dir.Write("src.qxdownload", "new");
  const std::string folder = dir.File("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const bool replace : {false, true}) {
    EXPECT_EQ(PlaceFile(source.c_str(), folder.c_str(), replace), Placement::kRefused) << replace;
    EXPECT_EQ(PlaceFile(source.c_str(), dir.File("no/such/dir/file").c_str(), replace), Placement::kFailed);
    EXPECT_EQ(PlaceFile(nullptr, folder.c_str(), replace), Placement::kFailed);
    EXPECT_EQ(PlaceFile(source.c_str(), "", replace), Placement::kFailed);
    EXPECT_EQ(ReadAll(source), "new");
  }
}

// What a node at a path looks like without following it: its type bits and inode.
struct NodeId {
  mode_t type = 0;
  ino_t inode = 0;
  bool operator==(const NodeId&) const = default;
};

NodeId NodeAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ino};
}

// The names in a folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A node that is not a regular file at the target is never replaced, followed, emptied or deleted
// (mkfifo stands for a device node: "-o /dev/null" run as root). Each row makes one kind of node
// in a scratch folder; PlaceFile with either replace word refuses it, CopyFileTo refuses it, and
// afterwards the node is the same node, the source is still there and nothing was left beside it.
TEST(PlaceFile, ATargetThatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path, const TempDir& dir)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p, const TempDir&) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"link to a regular file",
       [](const std::string& p, const TempDir& d) {
         return ::symlink(d.Write("pointed.txt", "kept").c_str(), p.c_str()) == 0;
       }},
      {"link to a fifo",
       [](const std::string& p, const TempDir& d) {
         const std::string fifo = d.File("pointed.fifo");
         return ::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), p.c_str()) == 0;
       }},
      {"dangling link", [](const std::string& p, const TempDir& d) {
         return ::symlink(d.File("nowhere").c_str(), p.c_str()) == 0;
       }},
      {"folder", [](const std::string& p, const TempDir&) { return ::mkdir(p.c_str(), 0700) == 0; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string target = dir.File("target");
    ASSERT_TRUE(c.make(target, dir)) << c.name;
    const std::string source = dir.Write("src.qxdownload", "downloaded");
    const NodeId before = NodeAt(target);
    const std::vector<std::string> namesBefore = Names(dir.path());
    EXPECT_EQ(CheckPlacementTarget(target.c_str()),
              before.type == S_IFDIR ? TargetState::kFolder : TargetState::kNotRegular)
        << c.name;
    EXPECT_FALSE(MayReplaceTarget(target.c_str())) << c.name;
    for (const bool replace : {false, true}) {
      EXPECT_EQ(PlaceFile(source.c_str(), target.c_str(), replace), Placement::kRefused) << c.name << " " << replace;
    }
    EXPECT_EQ(CopyFileTo(source.c_str(), target.c_str()), 0) << c.name;
    EXPECT_EQ(NodeAt(target), before) << c.name;
    EXPECT_EQ(Names(dir.path()), namesBefore) << c.name;  // no copy or temporary file beside it
    EXPECT_EQ(ReadAll(source), "downloaded") << c.name;
    if (c.name == std::string("link to a regular file")) {
      EXPECT_EQ(ReadAll(dir.File("pointed.txt")), "kept");
    }
    // Deleting removes a link itself (never what it points at) and never any other node.
    const bool link = before.type == S_IFLNK;
    EXPECT_EQ(DeleteFileSafely(target.c_str()), link ? 1 : 0) << c.name;
    if (!link) {
      EXPECT_EQ(NodeAt(target), before) << c.name;
    }
  }
}

TEST(PlaceFile, CheckPlacementTargetTable) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    TargetState expected;
  };
  const Case cases[] = {
      {file, TargetState::kRegularFile},
      {dir.File("missing"), TargetState::kAbsent},
      {dir.File("missing/below"), TargetState::kAbsent},
      {fifo, TargetState::kNotRegular},
      {dir.path(), TargetState::kFolder},
      {file + "/below", TargetState::kUnknown},  // a file on the way: ENOTDIR
      {"", TargetState::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckPlacementTarget(c.path.c_str()), c.expected) << c.path;
  EXPECT_EQ(CheckPlacementTarget(nullptr), TargetState::kUnknown);
}

// A post body must be a regular file this process can read: a FIFO is refused without waiting for
// a writer, a link to a regular file is read through.
TEST(IsReadableRegularFile, Table) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string unreadable = dir.Write("unreadable", "x");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {file, true},       {link, true},           {fifo, false},
      {dir.path(), false}, {dir.File("missing"), false}, {"", false},
      {unreadable, root},  // root reads anything
  };
  for (const Case& c : cases) EXPECT_EQ(IsReadableRegularFile(c.path.c_str()), c.expected) << c.path;
  EXPECT_FALSE(IsReadableRegularFile(nullptr));
}

TEST(DeleteFileSafely, Table) {
  TempDir dir;
  std::string file = dir.Write("victim.txt", "x");
  std::string sub = dir.File("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string dotdot = sub + "/../victim.txt";
  EXPECT_EQ(DeleteFileSafely(dotdot.c_str()), 0);  // a ".." component is refused
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(DeleteFileSafely("victim.txt"), 0);     // relative
  EXPECT_EQ(DeleteFileSafely(nullptr), 0);
  EXPECT_EQ(DeleteFileSafely(sub.c_str()), 0);      // never a folder
  EXPECT_TRUE(Exists(sub));
  EXPECT_EQ(DeleteFileSafely(dir.File("missing").c_str()), 0);
  EXPECT_EQ(DeleteFileSafely(file.c_str()), 1);
  EXPECT_FALSE(Exists(file));
}

TEST(FileSha256Hex, KnownVectors) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // one million "a": many 32 KiB blocks and a short last one
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.Write(std::string("v").append(std::to_string(i++)), c.content);
    std::string hex;
    EXPECT_EQ(FileSha256Hex(path, hex), 1);
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(DataSha256Hex(c.content.data(), c.content.size()), c.hex);
  }
}

TEST(FileSha256Hex, FailuresLeaveTheTextUnchanged) {
  TempDir dir;
  std::string hex = "unchanged";
  EXPECT_EQ(FileSha256Hex("", hex), 0);
  EXPECT_EQ(FileSha256Hex(dir.File("missing"), hex), 0);
  // A folder opens but cannot be read: a read error, not the hash of nothing.
  EXPECT_EQ(FileSha256Hex(dir.path(), hex), 0);
  EXPECT_EQ(hex, "unchanged");
}

}  // namespace
