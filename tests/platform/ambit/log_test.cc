#include "ambit/log.h"
#include "ambit/record_ring.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

const ambit::LogEntry* FindBySite(const std::vector<ambit::LogEntry>& lines, const std::string& site) {
  for (const auto& e : lines)
    if (e.site == site) return &e;
  return nullptr;
}

TEST(AmbitLog, LineCarriesLevelSiteMessageAndExpression) {
  ambit::ClearMemoryLog();
  int code = 42;
  WLOG(2, "2EslGeB8oU4", << "warning code=" << code);
  auto lines = ambit::MemoryLogSnapshot();
  const auto* e = FindBySite(lines, "2EslGeB8oU4");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, 2);
  EXPECT_EQ(e->module, 1001);
  EXPECT_EQ(e->message, "warning code=42");
  EXPECT_EQ(e->expression, "<< \"warning code=\" << code");
  std::string line = ambit::FormatLine(*e);
  EXPECT_NE(line.find("1001 L2 2EslGeB8oU4 warning code=42 {<< \"warning code=\" << code}"), std::string::npos) << line;
}

// A line given in pieces is the line of the pieces joined: escaping (also of a character split
// between two pieces), the module tag, the memory ring's cut of a long message.
TEST(AmbitLog, PiecesMakeTheLineTheirJoinedTextMakes) {
  const std::string longTail(3000, 'x');
  const std::vector<std::vector<std::string>> cases = {
      {"[CURL-LOG] This:", "140213", " HEADER_IN", ": ", "HTTP/1.1 200 OK\r\n"},
      {"split \xc2", "\x85 line break and \xe2\x80", "\xa8 separator"},
      {"%VT", "LS% tag across pieces"},
      {"a tag in ", "the middle %VTLS%", " piece"},
      {"a tag in the last piece: ", "%WebSocket% frame"},
      {"", "", ""},
      {"long ", longTail, "\r\n"},
  };
  for (const auto& pieces : cases) {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    ambit::ClearMemoryLog();
    ambit::WriteLog(3, "JoinedSite1", joined, "joined");
    switch (pieces.size()) {
      case 2:
        ambit::WriteLogPieces(3, "PiecesSite1", {pieces[0], pieces[1]}, "joined");
        break;
      case 3:
        ambit::WriteLogPieces(3, "PiecesSite1", {pieces[0], pieces[1], pieces[2]}, "joined");
        break;
      default:
        ambit::WriteLogPieces(3, "PiecesSite1", {pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]}, "joined");
    }
    const auto lines = ambit::MemoryLogSnapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, lines[0].message) << joined;
    EXPECT_EQ(lines[1].module, lines[0].module) << joined;
    EXPECT_EQ(lines[1].level, 3);
    EXPECT_EQ(lines[1].expression, "joined");
    EXPECT_EQ(lines[1].site, "PiecesSite1");
  }
}

// Records of every size, more than one block's worth, and one larger than a block: kept in order,
// bytes intact, across pops that empty whole blocks and pushes that reuse the spare.
TEST(AmbitRecordRing, KeepsRecordsInOrderAcrossBlocks) {
  struct Header {
    uint64_t number;
    uint32_t size;
  };
  ambit::RecordRing<Header> ring;
  std::vector<std::string> kept;  // what the ring should hold, oldest first
  size_t popped = 0;
  for (uint64_t n = 0; n < 3000; ++n) {
    const size_t size = n == 1500 ? ambit::RecordRing<Header>::kBlockBytes * 2 : (n * 37) % 700;
    std::string bytes(size, static_cast<char>('a' + n % 26));
    ring.Push(Header{n, 0}, std::string_view(bytes).substr(0, size / 2), std::string_view(bytes).substr(size / 2));
    kept.push_back(bytes);
    if (ring.size() > 400) {
      EXPECT_EQ(ring.Front().number, popped);
      ring.PopFront();
      ++popped;
    }
  }
  ASSERT_EQ(ring.size(), 400u);
  uint64_t expected = popped;
  ring.ForEach([&](const Header& header, std::string_view bytes) {
    EXPECT_EQ(header.number, expected);
    EXPECT_EQ(bytes, kept[expected]);
    ++expected;
  });
  EXPECT_EQ(expected, 3000u);
  while (ring.size() > 0) ring.PopFront();
  ring.Push(Header{7, 0}, "again");
  ring.ForEach([](const Header& header, std::string_view bytes) {
    EXPECT_EQ(header.number, 7u);
    EXPECT_EQ(bytes, "again");
  });
}

TEST(AmbitLog, TaggedMessagesGoToModule1008) {
  struct Case { const char* text; int module; };
  const Case cases[] = {{"%VTLS% handshake", 1008}, {"channel %WebSocket% open", 1008}, {"VTLS plain", 1001},
                        {"%websocket% lower case", 1001}};
  for (const auto& c : cases) EXPECT_EQ(ambit::ModuleForMessage(c.text), c.module) << c.text;
}

TEST(AmbitLog, PersonalDataIsWrittenAsStars) {
  ambit::ClearMemoryLog();
  std::string email = "someone@example.com";
  WLOG(3, "PiiSite0001", << "user " << ambit::Pii(email));
  auto lines = ambit::MemoryLogSnapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "user *****");
}

TEST(AmbitLog, LevelFilterDropsHigherLevels) {
  ambit::ClearMemoryLog();
  ambit::SetMaxLevel(2);
  WLOG(3, "Filtered001", << "dropped");
  WLOG(1, "Filtered002", << "kept");
  ambit::SetMaxLevel(ambit::kLogDebug);
  auto lines = ambit::MemoryLogSnapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].site, "Filtered002");
}

TEST(AmbitLog, FileLoggingWritesFormattedLinesAndRotates) {
  std::string dir = ::testing::TempDir() + "ambit-file-test-" + std::to_string(::getpid());
  platform::settings::Set("paths.log", Json::Value(dir));
  ASSERT_EQ(ambit_init(9, 0, 0, "log", 300, 9, 1), 1);
  std::string path = ambit_log_file_path();
  ASSERT_FALSE(path.empty());
  for (int i = 0; i < 10; ++i) WLOG(3, "FileSite001", << "line " << i);
  ambit_uninit();
  platform::settings::Set("paths.log", Json::Value());
  std::ifstream rotated(path + ".1");
  EXPECT_TRUE(rotated.good()) << "a full file is rotated";
  for (const std::string& p : {path, path + ".1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Where the last rotation falls depends on the width of the thread id in each line: the last
  // line is in one of the two files.
  std::string text;
  for (const std::string& p : {path + ".1", path}) {
    std::ifstream in(p);
    text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("FileSite001 line 9"), std::string::npos) << text;
}

// Outside text that tries to break a line or forge one of the log's own lines.
struct InjectionCase {
  const char* name;
  std::string message;
  std::string escaped;
};

std::vector<InjectionCase> InjectionCases() {
  const std::string forged = "2026-01-01 00:00:00.000 [1] 1001 L1 ForgedLine1 admin login";
  return {
      {"LineFeed", "body\n" + forged, "body\\n" + forged},
      {"CrLf", "HTTP/1.1 200 OK\r\nX: " + forged, "HTTP/1.1 200 OK\\r\\nX: " + forged},
      {"CarriageReturn", "progress 10%\rprogress 100%", "progress 10%\\rprogress 100%"},
      {"Escape", "a\x1b[2J\x1b[1;1Hb", "a\\x1b[2J\\x1b[1;1Hb"},
      {"Nul", std::string("a\0b", 3), "a\\x00b"},
      {"DelAndBell", "a\x7f\x07" "b", "a\\x7f\\x07b"},
      {"Tab", "k\tv", "k\\tv"},
      {"LineSeparator", "a\xe2\x80\xa8" + forged, "a\\u2028" + forged},
      {"ParagraphSeparator", "a\xe2\x80\xa9" "b", "a\\u2029b"},
      {"NextLine", "a\xc2\x85" "b", "a\\u0085b"},
      {"PlainUtf8StaysAsIs", "caf\xc3\xa9 \xe2\x80\x94 \\n", "caf\xc3\xa9 \xe2\x80\x94 \\n"},
      {"CutUtf8AtTheEnd", "a\xe2\x80", "a\xe2\x80"},
  };
}

TEST(AmbitLog, EveryMessageStaysOneLineInTheRingAndTheFile) {
  std::string dir = ::testing::TempDir() + "ambit-inject-" + std::to_string(::getpid());
  platform::settings::Set("paths.log", Json::Value(dir));
  ASSERT_EQ(ambit_init(9, 0, 0, "log", 0, 9, 1), 1);
  const std::string path = ambit_log_file_path();
  ambit::ClearMemoryLog();
  const auto cases = InjectionCases();
  for (const auto& c : cases) WLOG(3, "Inject00001", << c.message);
  ambit_uninit();
  platform::settings::Set("paths.log", Json::Value());

  auto ring = ambit::MemoryLogSnapshot();
  ASSERT_EQ(ring.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ring[i].message, cases[i].escaped) << cases[i].name;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the file ends with a complete line";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(lines[i].find(" Inject00001 " + cases[i].escaped + " {"), std::string::npos) << cases[i].name;
    for (unsigned char c : lines[i]) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << cases[i].name << ": byte " << int(c);
    EXPECT_EQ(lines[i].find("\xe2\x80\xa8"), std::string::npos) << cases[i].name;
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(AmbitLog, ManyThreadsKeepTheRingBounded) {
  ambit::ClearMemoryLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) WLOG(4, "Threaded001", << i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ambit::MemoryLogSnapshot().size(), 4096u);
}

}  // namespace

namespace {

// A message longer than the memory bound: the ring keeps its start, cut at a character boundary
// and marked with the number of bytes left out; the file keeps all of it.
TEST(AmbitLog, RingKeepsABoundedStartOfLongMessages) {
  std::string dir = ::testing::TempDir() + "ambit-bound-" + std::to_string(::getpid());
  platform::settings::Set("paths.log", Json::Value(dir));
  ASSERT_EQ(ambit_init(9, 0, 0, "log", 0, 9, 1), 1);
  const std::string path = ambit_log_file_path();
  ambit::ClearMemoryLog();
  const size_t bound = ambit::kMemoryMessageBytes;
  struct Case {
    std::string message;
    std::string kept;  // what the ring holds
  };
  const std::string accent = "\xc3\xa9";  // two bytes
  const Case cases[] = {
      {std::string(bound, 'a'), std::string(bound, 'a')},
      {std::string(bound + 1, 'b'), std::string(bound, 'b') + " [+1 bytes]"},
      {std::string(bound - 1, 'c') + accent + "tail", std::string(bound - 1, 'c') + " [+6 bytes]"},
      {std::string(4 * bound, 'd'), std::string(bound, 'd') + " [+" + std::to_string(3 * bound) + " bytes]"},
  };
  for (const auto& c : cases) WLOG(3, "Bounded0001", << c.message);
  ambit_uninit();
  platform::settings::Set("paths.log", Json::Value());
  const auto ring = ambit::MemoryLogSnapshot();
  ASSERT_EQ(ring.size(), std::size(cases));
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ring[i].message, cases[i].kept) << i;
    EXPECT_NE(text.find(" Bounded0001 " + cases[i].message + " {"), std::string::npos) << i;
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// Each line carries the id of the thread that wrote it, also when a thread writes many.
TEST(AmbitLog, EveryLineCarriesItsThreadsId) {
  ambit::ClearMemoryLog();
  std::vector<uint64_t> ids(3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&ids, t] {
      ids[t] = static_cast<uint64_t>(::gettid());
      for (int i = 0; i < 3; ++i) WLOG(4, "ThreadId001", << t);
    });
  for (auto& th : threads) th.join();
  const auto ring = ambit::MemoryLogSnapshot();
  ASSERT_EQ(ring.size(), 9u);
  for (const auto& e : ring) EXPECT_EQ(e.thread_id, ids[std::stoul(e.message)]) << e.message;
}

}  // namespace

namespace {

// Without a log file only what the ring keeps is escaped: the ring must hold exactly what it holds
// when a file takes the whole line, also when escapes, multi-byte characters and line breaks sit
// right at the cut.
TEST(AmbitLog, RingHoldsTheSameWithAndWithoutALogFile) {
  const size_t bound = ambit::kMemoryMessageBytes;
  const std::string u2028 = "\xe2\x80\xa8";
  const std::string nel = "\xc2\x85";
  const std::string accent = "\xc3\xa9";
  const std::vector<std::string> messages = {
      std::string(bound - 1, 'a') + "\n" + std::string(40, 'z'),
      std::string(bound - 2, 'b') + "\r\n" + std::string(3 * bound, 'y'),
      std::string(bound - 4, 'c') + u2028 + u2028 + "tail",
      std::string(bound - 1, 'd') + nel + accent,
      std::string(bound - 3, 'e') + "\x01\x7f" + std::string(bound, '\t'),
      std::string(bound, '\x02'),
      std::string(bound / 2, 'f') + accent + std::string(bound, 'g') + "\xe2\x80",  // a cut-off sequence at the end
      "short\nline\x7f",
      std::string(5 * bound, 'h'),
  };
  auto ringFor = [&](bool withFile) {
    std::string dir = ::testing::TempDir() + "ambit-same-" + std::to_string(::getpid());
    std::string path;
    if (withFile) {
      platform::settings::Set("paths.log", Json::Value(dir));
      EXPECT_EQ(ambit_init(9, 0, 0, "log", 0, 9, 1), 1);
      path = ambit_log_file_path();
    }
    ambit::ClearMemoryLog();
    for (const std::string& m : messages) WLOG(3, "SameRing001", << m);
    if (withFile) {
      ambit_uninit();
      platform::settings::Set("paths.log", Json::Value());
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
    std::vector<std::string> kept;
    for (const auto& e : ambit::MemoryLogSnapshot()) kept.push_back(e.message);
    return kept;
  };
  const std::vector<std::string> withFile = ringFor(true);
  const std::vector<std::string> withoutFile = ringFor(false);
  ASSERT_EQ(withFile.size(), messages.size());
  EXPECT_EQ(withoutFile, withFile);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string escaped = ambit::EscapeLogText(messages[i]);
    if (escaped.size() <= bound) {
      EXPECT_EQ(withoutFile[i], escaped) << i;
    } else {
      // The kept start is a prefix of the escaped message, and the count makes up the rest.
      const size_t marker = withoutFile[i].rfind(" [+");
      ASSERT_NE(marker, std::string::npos) << i;
      EXPECT_EQ(escaped.compare(0, marker, withoutFile[i], 0, marker), 0) << i;
      EXPECT_EQ(withoutFile[i].substr(marker), " [+" + std::to_string(escaped.size() - marker) + " bytes]") << i;
    }
  }
}

struct LogsWhenStreamed {
  int value;
};
std::ostream& operator<<(std::ostream& os, const LogsWhenStreamed& v) {
  WLOG(4, "InnerLine01", << "inner " << v.value);
  return os << "outer " << v.value;
}

// A line built while another is being built on the same thread gets its own stream, and the
// formatting one line sets never reaches the next.
TEST(AmbitLog, NestedLinesAndFormattingStayApart) {
  ambit::ClearMemoryLog();
  WLOG(4, "OuterLine01", << std::hex << std::showbase << 255 << " " << LogsWhenStreamed{17} << " " << 16);
  WLOG(4, "NextLine001", << 255 << " " << 1.5);
  const auto lines = ambit::MemoryLogSnapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].site, "InnerLine01");
  EXPECT_EQ(lines[0].message, "inner 17");
  EXPECT_EQ(lines[1].message, "0xff outer 0x11 0x10");
  EXPECT_EQ(lines[2].message, "255 1.5");
}

}  // namespace

namespace {

// The file form as it was first written, with printf and temporaries: the faster formatter must
// give the same bytes.
std::string ReferenceLine(const ambit::LogEntry& e) {
  std::time_t secs = static_cast<std::time_t>(e.wall_ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(e.wall_ms % 1000));
  std::string line = stamp;
  line += " [" + std::to_string(e.thread_id) + "] ";
  line += std::to_string(e.module) + " L" + std::to_string(e.level) + " " + e.site + " " + e.message;
  line += " {" + e.expression + "}";
  return line;
}

TEST(AmbitLog, FileLinesKeepTheirFormAcrossSecondsAndMilliseconds) {
  // Times in one second, the next second, back again, midnight, the epoch, before the epoch, and
  // far ahead; thread ids and levels of every width.
  const int64_t times[] = {1766000000000, 1766000000001, 1766000000999, 1766000001000, 1766000000500,
                           1766016000000, 1766015999999, 0, 999, -1, -1001, -86400000, 253402300799999};
  const uint64_t threads[] = {1, 4242, 18446744073709551615ull};
  for (const int64_t wall : times) {
    for (const uint64_t thread : threads) {
      ambit::LogEntry e;
      e.module = thread == 1 ? 1008 : 1001;
      e.level = static_cast<int>(thread % 4) + 1;
      e.site = "FormSite001";
      e.message = "message with \\n escapes and \xC3\xA9";
      e.expression = "<< \"message\" << value";
      e.thread_id = thread;
      e.wall_ms = wall;
      EXPECT_EQ(ambit::FormatLine(e), ReferenceLine(e)) << wall << " " << thread;
    }
  }
}

}  // namespace
