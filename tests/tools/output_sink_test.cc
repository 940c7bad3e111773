/*
 * Checks where a response body is sent and how it is written there. CheckOutput sorts an -o value
 * into a kind of target by what is found at the path and by who will write it. ChooseOutput does
 * the same from parsed options, choosing the writer and, for -O, the name. WriteBody then puts the
 * bytes into such a target. The tests use real files, FIFOs and links in a test folder, because
 * the answers depend on the file system.
 */
#include "output_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_folder.h"

namespace {

using wnet_get::OutputKind;
// The writer matters only for a regular or new file. The same "file" gives kDownload, kLibraryFile
// or kFile for these three in turn.
constexpr wnet_get::FileWriter kEngine = wnet_get::FileWriter::kDownloadEngine;
constexpr wnet_get::FileWriter kRequest = wnet_get::FileWriter::kRequest;
constexpr wnet_get::FileWriter kSelf = wnet_get::FileWriter::kSelf;

// Where each -o value sends the body, and the error line of those that cannot be written.
TEST(WnetGetOutput, EachPathGetsItsKindOrOneErrorLine) {
  wnet_test::TestFolder folder("output");
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder.WriteFile("file", "x"));
  ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(folder.File("file").c_str(), folder.File("link").c_str()), 0);
  // The name "gone" is never created, so this link points to nothing.
  ASSERT_EQ(::symlink(folder.File("gone").c_str(), folder.File("dangling").c_str()), 0);
  struct Case {
    std::string output;
    wnet_get::FileWriter writer;
    bool ok;
    // Compared only when ok is true; the kStdout in the failing rows is a filler.
    OutputKind kind;
    std::string error;
  };
  // Links count as streams even when they lead to a regular file, since putting a new file in
  // place would replace the link itself. The failing rows expect the system's own error text after
  // the path.
  const std::vector<Case> cases = {
      {"", kEngine, true, OutputKind::kStdout, ""},
      {"-", kEngine, true, OutputKind::kStdout, ""},
      {folder.File("new.bin"), kEngine, true, OutputKind::kDownload, ""},
      {folder.File("file"), kEngine, true, OutputKind::kDownload, ""},
      {folder.File("file"), kRequest, true, OutputKind::kLibraryFile, ""},
      {folder.File("file"), kSelf, true, OutputKind::kFile, ""},
      {folder.File("fifo"), kEngine, true, OutputKind::kStream, ""},
      {folder.File("link"), kRequest, true, OutputKind::kStream, ""},
      {folder.File("dangling"), kEngine, true, OutputKind::kStream, ""},
      {folder.File("missing/new.bin"), kEngine, false, OutputKind::kStdout,
       "cannot write " + folder.File("missing/new.bin") + ": No such file or directory"},
      {folder.path(), kEngine, false, OutputKind::kStdout, "cannot write " + folder.path() + ": Is a directory"},
      {folder.File("file/x"), kRequest, false, OutputKind::kStdout,
       "cannot write " + folder.File("file/x") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    const wnet_get::TargetCheck check = wnet_get::CheckOutput(c.output, c.writer);
    EXPECT_EQ(check.ok, c.ok) << c.output;
    EXPECT_EQ(check.error, c.error) << c.output;
    if (c.ok) {
      EXPECT_EQ(check.target.kind, c.kind) << c.output;
    }
  }
}

// A command line's choice: who writes a file, and the name -O takes from the URL.
TEST(WnetGetOutput, CommandLinesChooseTheWriterAndTheName) {
  struct Case {
    // The request decides the writer: a plain GET goes to the download engine, a body or another
    // method to the request, and -I to the program itself.
    std::vector<const char*> args;
    OutputKind kind;
    std::string path;  // empty: the choice fails
  };
  const std::vector<Case> cases = {
      {{"-o", "out.bin", "http://127.0.0.1/f"}, OutputKind::kDownload, "out.bin"},
      {{"-O", "http://127.0.0.1/a/b/file.bin"}, OutputKind::kDownload, "file.bin"},
      {{"-O", "http://127.0.0.1/a/file%20name.bin?x=1#f"}, OutputKind::kDownload, "file%20name.bin"},  // not decoded
      {{"-O", "https://127.0.0.1:8443/dir/..hidden"}, OutputKind::kDownload, "..hidden"},
      {{"-O", "http://127.0.0.1/"}, OutputKind::kStdout, ""},
      {{"-O", "http://127.0.0.1"}, OutputKind::kStdout, ""},
      {{"-O", "http://127.0.0.1/dir/"}, OutputKind::kStdout, ""},
      {{"-O", "http://127.0.0.1/dir/."}, OutputKind::kStdout, ""},
      {{"-O", "http://127.0.0.1/dir/.."}, OutputKind::kStdout, ""},
      {{"-O", "http://127.0.0.1/?q=/etc/passwd"}, OutputKind::kStdout, ""},
      {{"-d", "a=1", "-o", "out.bin", "http://127.0.0.1/f"}, OutputKind::kLibraryFile, "out.bin"},
      {{"-X", "DELETE", "-o", "out.bin", "http://127.0.0.1/f"}, OutputKind::kLibraryFile, "out.bin"},
      {{"-X", "PROPFIND", "-o", "out.bin", "http://127.0.0.1/f"}, OutputKind::kLibraryFile, "out.bin"},
      {{"-I", "-o", "out.bin", "http://127.0.0.1/f"}, OutputKind::kFile, "out.bin"},
      {{"-o", "-", "http://127.0.0.1/f"}, OutputKind::kStdout, "-"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"wnet-get"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const wnet_get::ParseResult parsed = wnet_get::ParseGetOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.options) << parsed.error;
    const std::string shown = parsed.options->url + " " + parsed.options->output;
    const wnet_get::TargetCheck check = wnet_get::ChooseOutput(*parsed.options);
    EXPECT_EQ(check.ok, !c.path.empty()) << shown;
    if (c.path.empty()) {
      // When no name can be taken from the URL, the error has to mention -O, the option that
      // caused it, and stay on one line.
      EXPECT_NE(check.error.find("-O"), std::string::npos) << shown;
      EXPECT_EQ(check.error.find('\n'), std::string::npos) << shown;
    } else {
      EXPECT_EQ(check.target.kind, c.kind) << shown;
      // For stdout the path in the row only marks the choice as successful and is not compared.
      if (c.kind != OutputKind::kStdout) {
        EXPECT_EQ(check.target.path, c.path) << shown;
      }
    }
  }
}

TEST(WnetGetOutput, StreamsAreWrittenIntoAndFilesWhole) {
  wnet_test::TestFolder folder("output-write");
  ASSERT_TRUE(folder.ok());
  // A FIFO gets the bytes and stays a FIFO (its reader holds both ends, so nothing blocks).
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK guards the read below. With its own write end open, a read from an empty FIFO would
  // wait forever; this way it fails at once if nothing was written.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string error;
  ASSERT_TRUE(wnet_get::WriteBody({OutputKind::kStream, fifo}, "through the fifo", error)) << error;
  // The zero fill ends the text after the 16 bytes of "through the fifo", so the buffer can be
  // compared as a string.
  char buffer[64] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), 16);
  EXPECT_EQ(std::string(buffer), "through the fifo");
  ::close(reader);
  struct stat st {};
  // lstat looks at the path itself and does not follow links, which the link check further down
  // depends on.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to a regular file: the file gets the new content whole, the link stays.
  ASSERT_TRUE(folder.WriteFile("target", "a much longer old content"));
  ASSERT_EQ(::symlink(folder.File("target").c_str(), folder.File("link").c_str()), 0);
  ASSERT_TRUE(wnet_get::WriteBody({OutputKind::kStream, folder.File("link")}, "new", error)) << error;
  // The old content is longer on purpose. Without truncation the file would now read "newuch
  // longer old content".
  EXPECT_EQ(folder.ReadFile("target"), "new");
  ASSERT_EQ(::lstat(folder.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_TRUE(wnet_get::WriteBody({OutputKind::kFile, folder.File("head.txt")}, "HTTP/1.1 200 OK\r\n", error));
  EXPECT_EQ(folder.ReadFile("head.txt"), "HTTP/1.1 200 OK\r\n");

  // A stream target that went away is an error naming it, and nothing is created in its place.
  EXPECT_FALSE(wnet_get::WriteBody({OutputKind::kStream, folder.File("gone")}, "x", error));
  EXPECT_EQ(error, "cannot write " + folder.File("gone") + ": No such file or directory");
  // The failed lstat shows that the name is still absent. Opening the stream with O_CREAT would
  // have left a regular file there.
  EXPECT_NE(::lstat(folder.File("gone").c_str(), &st), 0);
}

}  // namespace
