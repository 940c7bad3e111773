// The log file as its readers see it: the bytes of every line (those FormatLine gives for the
// memory log's line), rotation at the same line as when every line was written by itself, lines of
// many threads all there after a flush, a forked child's lines written at once and the parent's
// never twice, lines written when the process exits, and a file that cannot be written.
#include "ambit/log.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// File logging into a folder of the test's own (or `folder` when given) while the object lives.
class LogFile {
 public:
  explicit LogFile(uint32_t max_file_bytes = 0, std::string folder = {}) {
    dir_ = !folder.empty() ? folder
                           : ::testing::TempDir() + "ambit-file-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::settings::Set("paths.log", Json::Value(dir_));
    ok_ = ambit_init(9, 0, 0, "log", max_file_bytes, 9, 1) == 1;
    path_ = ambit_log_file_path();
    ambit::ClearMemoryLog();
  }
  ~LogFile() {
    ambit_uninit();
    platform::settings::Set("paths.log", Json::Value());
    if (keep_) return;
    ::unlink(path_.c_str());
    ::unlink((path_ + ".1").c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string dir_;
  std::string path_;
  bool ok_ = false;
  bool keep_ = false;
};

// The file form of each memory-log line; `whole` holds the messages the ring keeps only the start of.
std::vector<std::string> ExpectedLines(const std::vector<std::string>& whole) {
  std::vector<std::string> lines;
  for (const ambit::LogEntry& e : ambit::MemoryLogSnapshot()) {
    ambit::LogEntry full = e;
    const size_t index = lines.size();
    if (index < whole.size() && !whole[index].empty()) full.message = ambit::EscapeLogText(whole[index]);
    lines.push_back(ambit::FormatLine(full) + "\n");
  }
  return lines;
}

// The lines of the table, logged from this thread and one other, with and without escapes, longer
// than the ring keeps, tagged for both modules; expressions with and without a byte to escape.
// Returns the whole message of each line the ring cuts (empty for the others), in logged order.
std::vector<std::string> LogTable() {
  const std::string kib(1500, 'k');
  const std::vector<std::string> messages = {
      "plain line",
      "escaped\r\nline\twith \x01 and \xe2\x80\xa8 and \xc2\x85",
      "%VTLS% handshake done",
      "channel %WebSocket% open",
      "long " + kib,
      "long escaped \n" + kib + "\x7f" + kib,
      "%VTLS% long " + kib,
      "",
  };
  std::vector<std::string> whole;
  auto note = [&whole](const std::string& m) {
    whole.push_back(ambit::EscapeLogText(m).size() > ambit::kMemoryMessageBytes ? m : std::string());
  };
  for (const std::string& m : messages) {
    WLOG(3, "TableSite01", << m);
    note(m);
  }
  ambit::WriteLog(2, "TableSite02", "expression with a tab", "<< \"a\tb\"");
  note("expression with a tab");
  std::thread other([&] {
    for (const std::string& m : messages) {
      WLOG(4, "TableSite03", << m);
      note(m);
    }
  });
  other.join();
  return whole;
}

TEST(AmbitLogFile, FileHoldsTheFormattedLineOfEveryMemoryLogLine) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  const std::vector<std::string> whole = LogTable();
  ambit_log_flush();
  std::string expected;
  for (const std::string& line : ExpectedLines(whole)) expected += line;
  EXPECT_EQ(ReadAll(log.path()), expected);
}

// A process killed in the middle of a line leaves the file without its line end: the next process
// starts its first line on a line of its own, and leaves whole files as they were.
TEST(AmbitLogFile, TheFirstLineAfterAHalfLineStartsOnItsOwnLine) {
  struct Case {
    const char* name;
    std::string left;      // what an earlier process left in the file
    std::string expected;  // what comes before this process's first line
  };
  const Case cases[] = {
      {"half line", "2026-01-01 00:00:00.000 [7] 1001 L3 KilledSite1 cut off in the mid", "\n"},
      {"whole line", "2026-01-01 00:00:00.000 [7] 1001 L3 KilledSite1 done {}\n", ""},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    const std::string dir = ::testing::TempDir() + "ambit-half-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    {
      std::ofstream out(dir + "/wnet.log", std::ios::binary | std::ios::trunc);
      out << c.left;
    }
    ::chmod((dir + "/wnet.log").c_str(), 0600);
    LogFile log(0, dir);
    ASSERT_TRUE(log.ok()) << c.name;
    WLOG(3, "NextProces1", << "first line of the next process");
    ambit_log_flush();
    const std::string text = ReadAll(log.path());
    ASSERT_EQ(text.substr(0, c.left.size()), c.left) << c.name;
    EXPECT_EQ(text.substr(c.left.size(), c.expected.size()), c.expected) << c.name;
    const std::vector<std::string> lines = SplitLines(text.substr(c.left.size() + c.expected.size()));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(" NextProces1 first line of the next process {"), std::string::npos) << c.name;
    EXPECT_EQ(lines[0].find_first_not_of("0123456789"), 4u) << c.name << ": the line starts with its date";
  }
}

// A message given in pieces (also as a plain head and a tail) writes the bytes its joined text
// writes, in the memory log and in the file, wherever the pieces are cut: through escapes, two- and
// three-byte characters, module tags, and the memory ring's cut of a long message.
TEST(AmbitLogFile, PiecesWriteTheBytesTheirJoinedTextWrites) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  std::string nearCut(1020, 'n');
  nearCut += "\xc3\xa9\r\n\xe2\x80\xa8\xc2\x85\t\x01 end";
  std::string escapedLong;
  for (int i = 0; i < 300; ++i) escapedLong += "a\tb\n";
  const std::vector<std::string> messages = {
      "plain [CURL-LOG] This:140213 HEADER_IN: HTTP/1.1 200 OK",
      "ctl \r\n\t\x01\x7f \xc2\x85 \xe2\x80\xa8 \xe2\x80\xa9 \xc2x \xe2\x80x \xe2 \xc2",
      "%VTLS% a tag", "before %WebSocket% tag", "100% no tag", "", nearCut, escapedLong,
  };
  // The text after the head ("<date> <time> [<thread>] "), which the two lines may not share.
  auto afterHead = [](const std::string& line) { return line.substr(line.find("] ") + 2); };
  for (const std::string& message : messages) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at <= message.size(); ++at) {
      if (message.size() < 64 || at < 8 || (at > 1010 && at < 1040) || at + 8 > message.size()) cuts.push_back(at);
    }
    for (const size_t at : cuts) {
      const size_t second = std::min(message.size(), at + 1);
      ambit::ClearMemoryLog();
      ambit_log_flush();
      const size_t fileFrom = ReadAll(log.path()).size();
      ambit::WriteLog(3, "SplitSite01", message, "<< m");
      ambit::WriteLogPieces(3, "SplitSite01", {std::string_view(message).substr(0, at), std::string_view(message).substr(at)},
                            "<< m");
      ambit::WriteLogPieces(3, "SplitSite01",
                            {std::string_view(message).substr(0, at), std::string_view(message).substr(at, second - at),
                             std::string_view(message).substr(second)},
                            "<< m");
      // A head of the library's own text (printable ASCII, no '%') in front of outside text.
      const std::string_view head = std::string_view(message).substr(0, at);
      const bool plainHead = std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '%'; });
      if (plainHead) {
        ambit::WriteLogWithTail(3, "SplitSite01", {head.substr(0, at / 2), head.substr(at / 2)},
                                std::string_view(message).substr(at), "<< m");
      }
      const size_t count = plainHead ? 4 : 3;
      const std::vector<ambit::LogEntry> lines = ambit::MemoryLogSnapshot();
      ASSERT_EQ(lines.size(), count);
      for (size_t k = 1; k < count; ++k) {
        EXPECT_EQ(lines[k].message, lines[0].message) << "cut at " << at;
        EXPECT_EQ(lines[k].module, lines[0].module) << "cut at " << at;
      }
      ambit_log_flush();
      const std::vector<std::string> fileLines = SplitLines(ReadAll(log.path()).substr(fileFrom));
      ASSERT_EQ(fileLines.size(), count);
      for (size_t k = 1; k < count; ++k) EXPECT_EQ(afterHead(fileLines[k]), afterHead(fileLines[0])) << "cut at " << at;
      EXPECT_EQ(afterHead(fileLines[0]), afterHead(ambit::FormatLine([&] {
                  ambit::LogEntry whole = lines[0];
                  whole.message = ambit::EscapeLogText(message);
                  return whole;
                }())));
    }
  }
}

// Rotation falls after the same line as when every line was written and counted by itself: the
// last line that takes a file to the bound ends the file that becomes "<name>.1".
TEST(AmbitLogFile, RotationFallsAfterTheLineThatReachesTheBound) {
  for (const uint32_t bound : {1u, 700u, 2000u, 5000u, 100000u}) {
    LogFile log(bound);
    ASSERT_TRUE(log.ok());
    const std::vector<std::string> whole = LogTable();
    ambit_log_flush();
    std::vector<std::string> files(1);  // every file started, the current one last
    uint64_t bytes = 0;
    for (const std::string& line : ExpectedLines(whole)) {
      files.back() += line;
      bytes += line.size();
      if (bytes >= bound) {
        files.emplace_back();
        bytes = 0;
      }
    }
    EXPECT_EQ(ReadAll(log.path()), files.back()) << bound;
    if (files.size() > 1) {
      EXPECT_EQ(ReadAll(log.path() + ".1"), files[files.size() - 2]) << bound;
    } else {
      EXPECT_NE(::access((log.path() + ".1").c_str(), F_OK), 0) << bound;
    }
  }
}

// More lines than the writer's bound on pending bytes, from several threads: after the flush the
// file has every line once, each thread's in the order it logged them.
TEST(AmbitLogFile, EveryLineOfEveryThreadIsInTheFileAfterAFlush) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 800;
  const std::string filler(1800, 'f');  // 4 x 800 lines of about 2 KiB: past 4 MiB in all
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) WLOG(4, "ManyLines01", << "t" << t << " n" << i << " " << filler);
    });
  for (auto& th : threads) th.join();
  ambit_log_flush();
  const std::vector<std::string> lines = SplitLines(ReadAll(log.path()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const size_t at = line.find(" ManyLines01 t");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
    const int t = std::stoi(line.substr(at + 14));
    const int n = std::stoi(line.substr(line.find(" n", at) + 2));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t;
    next[static_cast<size_t>(t)] = n + 1;
  }
}

// A forked child has no writer thread: its lines are in the file when the call returns. Lines the
// parent logged before the fork are written once, by the parent.
TEST(AmbitLogFile, AForkedChildWritesItsOwnLinesAndNeverTheParents) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  for (int i = 0; i < 200; ++i) WLOG(3, "BeforeFork1", << "before fork " << i << ";");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WLOG(3, "InTheChild1", << "in the child;");
    const std::string text = ReadAll(log.path());
    ::_exit(Count(text, "InTheChild1 in the child;") == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's line was not in the file when its call returned";
  WLOG(3, "AfterFork01", << "after fork;");
  ambit_log_flush();
  const std::string text = ReadAll(log.path());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Count(text, "before fork " + std::to_string(i) + ";"), 1u) << i;
  EXPECT_EQ(Count(text, "InTheChild1 in the child;"), 1u);
  EXPECT_EQ(Count(text, "AfterFork01 after fork;"), 1u);
}

// Runs this test program again with only `test` and `env` set ("NAME=value"); its exit status.
int RunInChild(const std::string& test, const std::vector<std::string>& env) {
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return -1;
  const std::string filter = "--gtest_filter=" + test;
  std::vector<std::string> envText(env);
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child run: lines pending when the process exits reach the file, while another thread
// goes on logging through the exit.
TEST(AmbitLogFileChild, ExitWritesWhatIsPending) {
  const char* folder = std::getenv("AMBIT_EXIT_CHILD_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by AmbitLogFile.LinesPendingAtExitReachTheFile";
  auto* log = new LogFile(0, folder);  // never closed: the exit writes what is pending
  log->Keep();
  if (!log->ok()) std::_Exit(4);
  std::thread([] {
    for (uint64_t i = 0;; ++i) WLOG(4, "ExitRacer01", << "racing the exit " << i);
  }).detach();
  for (int i = 0; i < 2000; ++i) WLOG(3, "AtExit00001", << "pending at exit " << i << ";");
  std::exit(0);
}

TEST(AmbitLogFile, LinesPendingAtExitReachTheFile) {
  const std::string dir = ::testing::TempDir() + "ambit-exit-" + std::to_string(::getpid());
  ASSERT_EQ(RunInChild("AmbitLogFileChild.ExitWritesWhatIsPending", {"AMBIT_EXIT_CHILD_FOLDER=" + dir}), 0);
  const std::string path = dir + "/wnet.log";
  const std::string text = ReadAll(path);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Count(text, "pending at exit " + std::to_string(i) + ";"), 1u) << i;
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// In the child run: a file that cannot grow (a file size limit) loses the batches that fail, says
// so once in the memory log, and says how much was lost once writes work again.
TEST(AmbitLogFileChild, AFailedWriteIsReportedNotRetried) {
  const char* folder = std::getenv("AMBIT_FULL_CHILD_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by AmbitLogFile.AFileThatCannotBeWrittenLosesLinesItReports";
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit open = limit;
  limit.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  {
    LogFile log(0, folder);
    ASSERT_TRUE(log.ok());
    const std::string filler(500, 'x');
    for (int i = 0; i < 100; ++i) {
      WLOG(3, "FullFile001", << "line " << i << " " << filler);
      ambit_log_flush();
    }
    auto told = [](const std::string& what) {
      size_t n = 0;
      for (const auto& e : ambit::MemoryLogSnapshot()) n += e.message.find(what) != std::string::npos ? 1 : 0;
      return n;
    };
    EXPECT_EQ(told("writing the log file failed, errno " + std::to_string(EFBIG)), 1u);
    EXPECT_EQ(told("bytes of lines were lost"), 0u);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &open), 0);
    WLOG(3, "FullFile002", << "writable again");
    ambit_log_flush();
    EXPECT_EQ(told("bytes of lines were lost"), 1u);
    const std::string text = ReadAll(log.path());
    EXPECT_NE(text.find("writable again"), std::string::npos);
    EXPECT_NE(text.find("bytes of lines were lost"), std::string::npos);
    EXPECT_LE(Count(text, "FullFile001"), 16u);
  }
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(AmbitLogFile, AFileThatCannotBeWrittenLosesLinesItReports) {
  const std::string dir = ::testing::TempDir() + "ambit-full-" + std::to_string(::getpid());
  EXPECT_EQ(RunInChild("AmbitLogFileChild.AFailedWriteIsReportedNotRetried", {"AMBIT_FULL_CHILD_FOLDER=" + dir}), 0);
}

}  // namespace
