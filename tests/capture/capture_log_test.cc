// The logging library: formatter and filter, the logger's life, file paths and rotation, the
// memory handler and its flush thread, and the named-thread table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_handlers.h"
#include "log/log_thread.h"
#include "log/logger.h"
#include "log/ralto_logger.h"
#include "platform_helpers.h"
#include "settings/settings.h"
#include "settings/shared_settings.h"
#include "test_folder.h"

namespace {

using namespace ralto_uwp_capture;
using wnet_test::ReadWholeFile;
using wnet_test::TestFolder;
using wnet_test::WriteWholeFile;

// Checks logging from a single record to the bytes on disk. A delegate tells the logger which
// handlers to build, records pass through filter and formatter, and the file handlers write into a
// temporary folder that the tests read back. The rotation index lives in a settings file in the
// same folder, so both are compared after writes. The memory handler writes through a thread of
// its own, so its tests poll, or destroy the handler, before they read the file.
constexpr auto kBound = std::chrono::seconds(20);

// True once `done` holds; false when the bound passes first.
bool WaitUntil(const std::function<bool()>& done) {
  // The steady clock is used so that a change of the system time cannot stretch or cut the bound.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    // The condition is asked before the time, so one that already holds returns true without
    // regard to the bound.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// `text` against `pattern`, where '#' stands for one digit and every other character for itself.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  // Equal lengths come first, which keeps pattern[i] within range in the loop.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : pattern[i] != text[i]) return false;
  }
  return true;
}

// Right-aligns to five columns as the formatter does: 42 becomes three spaces and 42, while a
// longer id is kept whole.
std::string Columns(long id) {
  char text[32];
  std::snprintf(text, sizeof text, "%5ld", id);
  return text;
}

// Keeps each line as level, colon, text, so text "debug" at level 4 is stored as 4:debug.
class Sink : public IPluginSink {
 public:
  // Appending a null pointer to a string is undefined, so the handler must turn a null text into
  // an empty one before calling.
  void Write(const char* text, int32_t level) override { lines.emplace_back(std::to_string(level) + ":" + text); }
  std::vector<std::string> lines;
};

// A delegate whose answers the test sets.
class TestDelegate : public LoggerWrapper {
 public:
  IPluginSink* GetPluginSink() override { return sink; }
  // Returning false means that no file handler is wanted, and out is left untouched.
  bool GetFileSettings(LogFileSettings* out) override {
    if (!file) return false;
    *out = *file;
    return true;
  }
  bool UseConsoleHandler(uint8_t*) override { return console; }
  void GetFilteredLevels(std::vector<int32_t>* out) override { *out = filtered; }

  // Not owned; the test's sink must outlive the logger's use of it.
  IPluginSink* sink = nullptr;
  std::optional<LogFileSettings> file;
  bool console = false;
  std::vector<int32_t> filtered;
};

// Every test gets its own folder with a nearly empty settings file, so a rotation index cannot
// carry over from one test to the next.
class LogTest : public ::testing::Test {
 protected:
  // Overrides are process-wide, so they are cleared before the test sets its own. The settings
  // file is written before Start is pointed at the folder.
  void SetUp() override {
    platform::settings::ClearOverrides();
    ResetCachedOsFacts();
    platform::settings::Set("os.elevated", false);
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(folder_.WriteFile("data/Vorl.ini", "[AS]\r\n"));
    SharedSettings::Instance().Start("RaltoUwpCapture.so", "", folder_.path());
  }
  // Clears the overrides again, so that one such as a failing thread start does not reach the next
  // test.
  void TearDown() override {
    platform::settings::ClearOverrides();
    ResetCachedOsFacts();
  }

  // Describes app.log in the test folder; the arguments are the size cap, the number of files and
  // whether to rotate.
  LogFileSettings Settings(int32_t max, int32_t count, bool rotate) const {
    LogFileSettings s;
    s.folder = folder_.path();
    s.base_name = "app";
    s.extension = "log";
    s.max_file_size = max;
    s.file_count = count;
    s.rotate = rotate;
    return s;
  }
  LogFileSettings MemorySettings(int32_t threshold) const {
    // A cap of 1 << 30 and a single file keep the size and rotation rules out of the memory tests.
    LogFileSettings s = Settings(1 << 30, 1, false);
    s.memory = true;
    s.memory_threshold = threshold;
    return s;
  }
  std::string Ini() const { return folder_.ReadFile("data/Vorl.ini"); }

  TestFolder folder_;
};

// ---- formatter and filter --------------------------------------------------------------------

TEST(TextFormatterTest, FormatsEveryLevel) {
  const std::string tid = Columns(static_cast<long>(gettid()));
  const std::string pid = Columns(static_cast<long>(getpid()));
  // The time cannot be known in advance, so its shape is checked and the rest of the line is
  // compared exactly.
  const std::string time = "[####-##-##-##:##:##:###]";
  struct {
    int32_t level;
    const char* tag;
    const char* text;
    bool show_pid;
    std::string tail;
  } cases[] = {
      {2, "net", "x", false, "[WARNING] [" + tid + "] [net] x\r\n"},
      {0, "", "boom", false, "[  FATAL] [" + tid + "] boom\r\n"},
      {1, "", "e", true, "[  ERROR] [" + pid + "] [" + tid + "] e\r\n"},
      {3, "t", "i", false, "[   INFO] [" + tid + "] [t] i\r\n"},
      {4, "", "d", false, "[  DEBUG] [" + tid + "] d\r\n"},
      {7, "", "u", false, "[UNKNOWN] [" + tid + "] u\r\n"},
      {-1, "", "raw", false, "[       ] [" + tid + "] raw\r\n"},
      {3, "", nullptr, false, "[   INFO] [" + tid + "] \r\n"},
  };
  // Level names are padded to seven characters, an unlisted level shows UNKNOWN, and -1 leaves the
  // column blank. An empty tag drops its brackets altogether, and a null text prints as nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TextFormatter f(c.show_pid);
    std::string line = f.Format(LogRecord{c.level, c.text, c.tag});
    // Needed before the substr calls below, which would throw on a line shorter than the time
    // stamp.
    ASSERT_GE(line.size(), time.size());
    EXPECT_TRUE(MatchesPattern(line.substr(0, time.size()), time)) << line;
    EXPECT_EQ(line.substr(time.size()), c.tail);
  }
  // The base formatter adds neither time, level nor line end, and gives an empty string for null.
  Formatter plain;
  EXPECT_EQ(plain.Format(LogRecord{2, "as is", "tag"}), "as is");
  EXPECT_EQ(plain.Format(LogRecord{2, nullptr, ""}), "");
}

// A filter lists what to drop, so an empty list passes all six levels and {4} passes five. The
// same handler is used twice, so SetFilter must replace the earlier filter.
TEST(LevelFilterTest, DropsOnlyListedLevels) {
  Sink sink;
  PluginHandler handler(&sink);
  LevelFilter debug_only({4});
  LevelFilter none({});
  for (LevelFilter* filter : {&debug_only, &none}) {
    handler.SetFilter(filter);
    sink.lines.clear();
    for (int32_t level : {-1, 0, 1, 2, 3, 4}) handler.Log(LogRecord{level, "m", ""});
    EXPECT_EQ(sink.lines.size(), filter == &none ? 6u : 5u);
    if (filter == &debug_only) {
      for (const std::string& line : sink.lines) EXPECT_NE(line, "4:m");
    }
  }
}

// ---- logger ----------------------------------------------------------------------------------

TEST_F(LogTest, InitializeBuildsHandlersOnceAndOnlyWhenOneIsWanted) {
  TestDelegate nothing;
  Logger* logger = nothing.logger();
  // A delegate that wants no handler leaves the logger uninitialised, not initialised with nothing
  // to do.
  EXPECT_FALSE(logger->Initialize(&nothing));
  EXPECT_FALSE(logger->initialized());
  EXPECT_FALSE(logger->Initialize(nullptr));

  Sink sink;
  TestDelegate wanted;
  wanted.sink = &sink;
  wanted.console = true;
  wanted.filtered = {4};
  ASSERT_TRUE(wanted.logger()->Initialize(&wanted));
  // One handler for the plugin sink and one for the console; file is unset and adds none.
  EXPECT_EQ(wanted.logger()->handler_count(), 2u);
  // Once initialised, the logger answers true and ignores the new delegate. Had it rebuilt from
  // nothing, the count would no longer be 2.
  EXPECT_TRUE(wanted.logger()->Initialize(&nothing));
  EXPECT_EQ(wanted.logger()->handler_count(), 2u);

  // The plugin handler gets neither formatter nor filter.
  wanted.logger()->Write(LogRecord{4, "debug", "t"});
  wanted.logger()->Write(LogRecord{1, nullptr, ""});
  // A raw write reaches the sink with level -1.
  wanted.logger()->WriteRaw("raw");
  wanted.logger()->Flush();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"4:debug", "1:", "-1:raw"}));

  // Reset uninitialises the logger, so the late write is dropped without an error and the sink
  // stays at three lines.
  wanted.Reset();
  EXPECT_FALSE(wanted.logger()->initialized());
  wanted.logger()->Write(LogRecord{1, "late", ""});
  EXPECT_EQ(sink.lines.size(), 3u);
  ASSERT_TRUE(wanted.logger()->Initialize(&wanted));  // again after an uninitialise
}

TEST_F(LogTest, FileLoggerFormatsFiltersAndShowsTheProcessForSharedFiles) {
  TestDelegate d;
  LogFileSettings s = Settings(1 << 20, 1, false);
  // Sharing is what adds the process id column in front of the thread id.
  s.shared = true;
  d.file = s;
  d.filtered = {4};
  ASSERT_TRUE(d.logger()->Initialize(&d));
  d.logger()->Write(LogRecord{4, "dropped", ""});
  d.logger()->Write(LogRecord{3, "kept", "tag"});
  d.logger()->WriteRaw("raw\n");
  // Uninitialising finishes with the file before it is read back.
  d.Reset();
  std::string text = folder_.ReadFile("app.log");
  const std::string head = "[####-##-##-##:##:##:###]";
  ASSERT_GT(text.size(), head.size());
  // The raw text follows directly, with no time, level or added line end, and the level 4 record
  // is absent.
  EXPECT_EQ(text.substr(head.size()), "[   INFO] [" + Columns(getpid()) + "] [" + Columns(gettid()) +
                                          "] [tag] kept\r\nraw\n");

  // ralto_logger: a console handler always, the process-wide filter list, a copy of its settings.
  ralto_logger settings(nullptr, new LogFileSettings(s));
  LogFileSettings copy;
  ASSERT_TRUE(settings.GetFileSettings(&copy));
  EXPECT_EQ(copy.base_name, "app");
  ASSERT_TRUE(settings.logger()->Initialize(&settings));
  // The console and the file make two; the sink passed in was null and adds none.
  EXPECT_EQ(settings.logger()->handler_count(), 2u);
}

// ---- file paths and rotation ------------------------------------------------------------------

TEST_F(LogTest, PathsForIndexes) {
  struct {
    const char* base;
    int32_t count;
    int32_t index;
    std::optional<std::string> name;
  } cases[] = {{"app", 3, 0, "app.log"}, {"app", 3, 2, "app-2.log"}, {"app", 1, 0, "app.log"},
               {"app", 1, 2, "app.log"}, {"app", 0, 5, "app-5.log"}, {"", 3, 1, std::nullopt}};
  // Index 0 has no suffix and index 2 of three gives app-2.log. With a count of 1 the index is
  // ignored, yet a count of 0 still uses it. An empty base name gives no path.
  for (const auto& c : cases) {
    LogFileSettings s = Settings(100, c.count, true);
    s.base_name = c.base;
    std::optional<std::string> path = FileHandler::PathForIndex(s, c.index);
    EXPECT_EQ(path, c.name ? std::optional<std::string>(folder_.path() + "/" + *c.name) : std::nullopt)
        << c.base << " " << c.count << " " << c.index;
  }
  // 255 characters fit; one more is refused rather than cut. Characters, not bytes, count.
  LogFileSettings s = Settings(100, 1, false);
  // The slash and 246 letters make 247 characters, and /app.log adds 8, which comes to exactly
  // 255.
  s.folder = "/" + std::string(246, 'f');
  EXPECT_EQ(FileHandler::PathForIndex(s, 0)->size(), 255u);
  // One character in two bytes, which brings the path to 256 characters.
  s.folder += "\xC3\xA9";
  EXPECT_FALSE(FileHandler::PathForIndex(s, 0).has_value());
  // Removes the two-byte character and one letter. Adding the character back gives 255 characters
  // in 256 bytes, which is accepted and so shows that characters are counted.
  s.folder.resize(s.folder.size() - 3);
  s.folder += "\xC3\xA9";
  EXPECT_TRUE(FileHandler::PathForIndex(s, 0).has_value());
}

// With one file there is nowhere to rotate to, so writing starts again at offset 0 and older text
// stays until it is overwritten.
TEST_F(LogTest, OneFileIsOverwrittenFromItsStart) {
  FileHandler handler(Settings(100, 1, true));
  ASSERT_TRUE(handler.is_open());
  handler.Write(std::string(90, 'a').c_str(), 3);
  EXPECT_EQ(handler.current_size(), 90);
  // 90 + 20 = 110 would pass the cap of 100, so this write goes to the start and current_size
  // becomes 20, the write position and not the file length.
  handler.Write(std::string(20, 'b').c_str(), 3);
  EXPECT_EQ(handler.current_size(), 20);
  // 20 new bytes, the 70 old ones not yet overwritten, and 10 spaces that fill the file up to its
  // cap.
  EXPECT_EQ(folder_.ReadFile("app.log"), std::string(20, 'b') + std::string(70, 'a') + std::string(10, ' '));
  EXPECT_EQ(Ini(), "[AS]\r\n");  // one file keeps no index
}

TEST_F(LogTest, ThreeFilesRotateWithTheirIndexInTheSettingsFile) {
  FileHandler handler(Settings(50, 3, true));
  ASSERT_TRUE(handler.is_open());
  // With nothing stored the index counts as 0, and opening moves on to the next file, index 1.
  EXPECT_EQ(handler.current_index(), 1);
  EXPECT_EQ(Ini(), "[AS]\r\napp_logIndex=1\r\n");
  const char* names[] = {"app-1.log", "app-2.log", "app.log", "app-1.log"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A line is 40 bytes, so one fits under the cap of 50 but 40 + 40 = 80 does not. Each write
    // after the first therefore rotates before it writes, and the files go 1, 2, 0, 1.
    std::string line = std::string(39, static_cast<char>('a' + i)) + "\n";
    handler.Write(line.c_str(), 3);
    EXPECT_EQ(folder_.ReadFile(names[i]), line);
    EXPECT_EQ(handler.current_index(), (i + 1) % 3);
    EXPECT_EQ(Ini(), "[AS]\r\napp_logIndex=" + std::to_string((i + 1) % 3) + "\r\n");
  }
  EXPECT_EQ(folder_.ReadFile("app-2.log"), std::string(39, 'b') + "\n");
  // Four files were opened; the map keeps the last three.
  EXPECT_EQ(handler.opened_paths().size(), 3u);
  // The smallest remaining key is 1, although file index 0 was among the last three opened. The
  // keys thus follow the order of opening, and the oldest entry is gone.
  EXPECT_EQ(handler.opened_paths().begin()->first, 1);
}

TEST_F(LogTest, AnIndexOutsideTheRotationIsTakenAsZero) {
  struct {
    const char* stored;
    int32_t opened;
  } cases[] = {{"7", 1}, {"3", 1}, {"-2", 1}, {"2", 0}, {"1", 2}};
  // Opening advances by one modulo three, so 1 opens 2 and 2 opens 0. The values 7, 3 and -2 lie
  // outside 0 to 2, count as 0 and open 1.
  for (const auto& c : cases) {
    ASSERT_TRUE(folder_.WriteFile("data/Vorl.ini", std::string("[AS]\r\napp_logIndex=") + c.stored + "\r\n"));
    FileHandler handler(Settings(50, 3, true));
    EXPECT_EQ(handler.current_index(), c.opened) << c.stored;
  }
  // Counts no rotation can have still give index 0.
  for (int32_t count : {0, -5, INT32_MIN}) {
    FileHandler handler(Settings(50, count, true));
    EXPECT_EQ(handler.current_index(), 0) << count;
    // 60 bytes exceed the cap of 50, which takes the size handling through a count that cannot
    // serve as a divisor or a range.
    handler.Write(std::string(60, 'x').c_str(), 3);
  }
}

TEST_F(LogTest, OversizeFilesAreEmptiedOnOpenAndSharedFilesAppended) {
  LogFileSettings s = Settings(10, 1, false);
  s.shared = true;
  // 100 bytes against a cap of 10, so opening must empty the file.
  ASSERT_TRUE(folder_.WriteFile("app.log", std::string(100, 'x')));
  {
    FileHandler handler(s);
    ASSERT_TRUE(handler.is_open());
    EXPECT_EQ(handler.current_size(), 0);
    EXPECT_EQ(folder_.ReadFile("app.log"), "");
  }
  ASSERT_TRUE(folder_.WriteFile("app.log", "12345"));
  {
    FileHandler handler(s);
    // Five bytes are within the cap, so they are kept and counted; the next write appends and
    // brings the file to 7.
    EXPECT_EQ(handler.current_size(), 5);
    handler.Write("67", 3);
  }
  EXPECT_EQ(folder_.ReadFile("app.log"), "1234567");

  // A shared rotating file at its cap moves on to the next file, which is emptied.
  s = Settings(10, 3, true);
  // The reassignment above cleared the flag, so it has to be set again.
  s.shared = true;
  ASSERT_TRUE(folder_.WriteFile("data/Vorl.ini", "[AS]\r\napp_logIndex=2\r\n"));
  ASSERT_TRUE(folder_.WriteFile("app-2.log", std::string(10, 'x')));
  ASSERT_TRUE(folder_.WriteFile("app.log", "old"));
  FileHandler handler(s);
  // The stored index 2 names app-2.log, which is full at 10 of 10 bytes. The next one is (2 + 1) %
  // 3 = 0, which is app.log, and its old text is discarded.
  EXPECT_EQ(handler.current_index(), 0);
  EXPECT_EQ(folder_.ReadFile("app.log"), "");
  EXPECT_EQ(Ini(), "[AS]\r\napp_logIndex=0\r\n");
}

TEST_F(LogTest, LogFilesAreOwnerOnlyAndNotInherited) {
  FileHandler handler(Settings(100, 1, false));
  ASSERT_TRUE(handler.is_open());
  const std::string path = folder_.File("app.log");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool found = false;
  // The handler's descriptor is found by matching the link targets in /proc against the log path.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that can no longer be read is skipped instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    found = true;
  }
  // Without this the test would pass even if no descriptor had matched and the close-on-exec check
  // had not run.
  EXPECT_TRUE(found);

  LogFileSettings missing = Settings(100, 1, false);
  missing.folder = folder_.File("no/such/folder");
  FileHandler closed(missing);
  EXPECT_FALSE(closed.is_open());
  // With the folder absent the handler stays closed, and a write to it must simply do nothing.
  closed.Write("dropped", 3);
}

// ---- memory handler ---------------------------------------------------------------------------

TEST_F(LogTest, ThresholdZeroWakesTheFlushThreadPerLine) {
  MemoryHandler handler(MemorySettings(0));
  ASSERT_TRUE(handler.has_flush_thread());
  handler.Write("one\n", 3);
  // The file is written by the flush thread, so the test has to poll. The second line shows that
  // the thread goes back to waiting and can be woken again.
  EXPECT_TRUE(WaitUntil([&] { return folder_.ReadFile("app.log") == "one\n"; }));
  handler.Write("two\n", 3);
  EXPECT_TRUE(WaitUntil([&] { return folder_.ReadFile("app.log") == "one\ntwo\n"; }));
}

TEST_F(LogTest, DestructionWritesEveryBufferedLine) {
  // The threshold is far out of reach, so the size of the buffer does not cause a write. The
  // object is on the heap because Release ends its life.
  auto* handler = new MemoryHandler(MemorySettings(1 << 30));
  handler->Write("a\n", 3);
  handler->Write("b\n", 3);
  handler->Flush();
  handler->Write("c\n", 3);
  handler->Release();
  EXPECT_EQ(folder_.ReadFile("app.log"), "a\nb\nc\n");
}

TEST_F(LogTest, WithoutAFlushThreadLinesGoStraightToTheFile) {
  // Must be set before the handler is constructed, since that is when the flush thread is started.
  platform::settings::Set("os.thread.start_fails", true);
  MemoryHandler handler(MemorySettings(1 << 30));
  EXPECT_FALSE(handler.has_flush_thread());
  handler.Write("now\n", 3);
  // Read at once and without polling: in this mode the line is in the file when Write returns,
  // despite the huge threshold.
  EXPECT_EQ(folder_.ReadFile("app.log"), "now\n");
}

// Lines "<thread>:<n>" per thread from the file, in file order.
std::vector<std::vector<int>> LinesPerThread(const std::string& text, int threads) {
  std::vector<std::vector<int>> out(threads);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without its line end is left out.
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    // Finds the start of the tag column. In a line ending in [t2] 17, parsing four characters
    // further on reads 2 and stops at the bracket.
    size_t tag = line.find("] [t");
    // Holds the position of the last space, after which the message number begins.
    size_t colon = line.rfind(' ');
    if (tag == std::string::npos || colon == std::string::npos) continue;
    int t = std::stoi(line.substr(tag + 4));
    // at() throws if a damaged line yields a thread number outside the range.
    out.at(t).push_back(std::stoi(line.substr(colon + 1)));
  }
  return out;
}

TEST_F(LogTest, FourThreadsLogThroughTheMemoryHandlerInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  TestDelegate d;
  d.file = MemorySettings(256);
  ASSERT_TRUE(d.logger()->Initialize(&d));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      const std::string tag = "t" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        // The record holds a bare pointer into this string, so the string must outlive the Write
        // call.
        std::string text = std::to_string(i);
        d.logger()->Write(LogRecord{3, text.c_str(), tag});
      }
    });
  }
  // Joining first means that all 1200 writes have returned before the logger is taken down.
  for (std::thread& t : threads) t.join();
  d.logger()->Uninitialize();
  std::vector<std::vector<int>> lines = LinesPerThread(folder_.ReadFile("app.log"), kThreads);
  std::vector<int> expected(kLines);
  for (int i = 0; i < kLines; ++i) expected[i] = i;
  // Order is compared within a thread; how the four threads interleave is left open.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines[t], expected) << "thread " << t;
}

TEST_F(LogTest, UninitialisingWhileThreadsLogKeepsAGapFreePrefixPerThread) {
  constexpr int kThreads = 4;
  TestDelegate d;
  d.file = MemorySettings(512);
  ASSERT_TRUE(d.logger()->Initialize(&d));
  // Counts writes that have returned, including those made after the logger is uninitialised.
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string tag = "t" + std::to_string(t);
      for (int i = 0; !stop.load() && i < 1000000; ++i) {
        std::string text = std::to_string(i);
        d.logger()->Write(LogRecord{3, text.c_str(), tag});
        written.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return written.load() >= 400; }));
  d.logger()->Uninitialize();
  const int after = written.load();
  // At least 40 more writes return after the logger is down, so writing to it must neither block
  // nor crash.
  ASSERT_TRUE(WaitUntil([&] { return written.load() >= after + 40; }));  // they go on logging
  stop.store(true);
  for (std::thread& t : threads) t.join();
  std::vector<std::vector<int>> lines = LinesPerThread(folder_.ReadFile("app.log"), kThreads);
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Line i must carry number i, so a lost or reordered line shows up as a mismatch at its
    // position.
    for (size_t i = 0; i < lines[t].size(); ++i) ASSERT_EQ(lines[t][i], static_cast<int>(i)) << "thread " << t;
    total += lines[t].size();
  }
  // 400 writes had returned before Uninitialize, and none of those lines may be lost.
  EXPECT_GE(total, 400u);
  // Each of the four threads can have one line written but not yet counted when after is read.
  // With after at 500, the file may hold up to 504 lines.
  EXPECT_LE(total, static_cast<size_t>(after + kThreads));  // a line is counted after its write returns
}

// ---- named threads ----------------------------------------------------------------------------

TEST_F(LogTest, AFifthNamedThreadStaysOutOfTheTable) {
  ASSERT_TRUE(NamedThreads().empty());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  // Each thread stays in here until released, so all of them are alive at once and the table
  // cannot free a slot early.
  auto body = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::vector<thread_data*> started;
  for (int i = 0; i < kNamedThreadSlots + 1; ++i) {
    thread_data* t = StartNamedThread("worker " + std::to_string(i), body);
    ASSERT_NE(t, nullptr);
    started.push_back(t);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return running == kNamedThreadSlots + 1; }));
  }
  std::vector<NamedThreadEntry> table = NamedThreads();
  ASSERT_EQ(table.size(), static_cast<size_t>(kNamedThreadSlots));
  for (int i = 0; i < kNamedThreadSlots; ++i) {
    EXPECT_EQ(table[i].name, "worker " + std::to_string(i));
    // Entries appear in the order of starting, with the id that the thread's own data holds.
    EXPECT_EQ(table[i].id, started[i]->id);
  }
  // The extra thread still runs and has an id; it just gets no place in the table.
  EXPECT_NE(started.back()->id, 0);
  for (const NamedThreadEntry& e : table) EXPECT_NE(e.id, started.back()->id);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The threads use mu, cv and release on this stack, so they must be finished before the test
  // returns.
  for (thread_data* t : started) FinishNamedThread(t);
  EXPECT_TRUE(NamedThreads().empty());
}

TEST_F(LogTest, TheFlushThreadKeepsItsWholeNameInTheTable) {
  MemoryHandler handler(MemorySettings(0));
  std::vector<NamedThreadEntry> table = NamedThreads();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "log flush thread");
  std::string comm = ReadWholeFile("/proc/self/task/" + std::to_string(table[0].id) + "/comm");
  // Linux keeps at most 15 characters of a thread name. This name has 16, so the system's copy
  // loses the final d while the table keeps it; the newline comes from /proc.
  EXPECT_EQ(comm, "log flush threa\n");
}

}  // namespace
