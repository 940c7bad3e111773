// The commuter engine's download sessions against loopback peers: nginx for the size cases (one
// fragment, two, many through a tunnelling tinyproxy), pause and resume, stop and resume, the
// caller moving the file, memory ranges; a scripted range peer for the pitfalls (wrong answers,
// resets at several offsets, a resource that changed between runs, stalls on the platform clock);
// one local path for one transfer, a stale temporary file, a failed move. Every file that ends in
// place is compared with its source by SHA-256; no file is ever spliced from two versions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commuter_download_util.h"
#include "tinyproxy.h"
#include "veklib/clock.h"

namespace commuter_test {
namespace {

using commuter::kSessionCallerMovesFile;
using commuter::kSessionMemoryRange;
using commuter::kSessionNoEngineProxy;
using commuter::kSessionOneConnection;
using Fault = RangePeer::Fault;

constexpr size_t kMiB = 1048576;

// Nothing of a finished download is left beside its file.
void ExpectNoLeftovers(const std::string& path) {
  EXPECT_FALSE(Exists(path + ".qxdownload"));
  EXPECT_FALSE(Exists(path + ".qxfragcfg"));
}

std::set<std::string> RangesOf(const std::vector<std::string>& lines) {
  std::set<std::string> ranges;
  for (const std::string& line : lines) ranges.insert(line.substr(0, line.find(' ')));
  return ranges;
}

// Allocated bytes of a (sparse) file: what was written into it.
TEST(CommuterDownload, SizeCasesFromNginx) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  struct Case {
    const char* name;
    size_t size;
    bool tunnel;
    std::set<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"3 MiB: one fragment, fetched whole by the probe", 3 * kMiB, false, {"bytes=0-4194303"}},
      {"10 MiB: two fragments of 5 MiB",
       10 * kMiB,
       false,
       {"bytes=0-4194303", "bytes=4194304-5242879", "bytes=5242880-10485759"}},
      {"20 MiB through a tunnel: five fragments of 4 MiB",
       20 * kMiB,
       true,
       {"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911", "bytes=12582912-16777215",
        "bytes=16777216-20971519"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tunnel && !wnet_test::BinaryAvailable(wnet_test::kTinyproxy)) continue;
    wnet_test::TestFolder folder;
    RangeLoggingNginx nginx(folder);
    const std::string data = Pattern(c.size, static_cast<uint32_t>(c.size));
    ASSERT_TRUE(nginx.Write("f.bin", data));
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    std::unique_ptr<wnet_test::Tinyproxy> proxy;
    if (c.tunnel) {
      proxy = std::make_unique<wnet_test::Tinyproxy>(folder, wnet_test::Tinyproxy::Auth::kNone);
      ASSERT_TRUE(proxy->ok());
    }
    const std::string path = folder.File("out.bin");
    EXPECT_EQ(DownloadOnce(nginx.Url("/f.bin"), path, kSessionNoEngineProxy, std::string(),
                           [&](CURL* easy) {
                             if (!proxy) return;
                             const std::string address = "http://127.0.0.1:" + std::to_string(proxy->port());
                             curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
                             curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
                           }),
              0);
    EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
    ExpectNoLeftovers(path);
    EXPECT_EQ(RangesOf(nginx.Lines()), c.ranges);
    if (c.tunnel) {
      EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos);
    }
  }
}

// A download on a throttled nginx location is interrupted once about 2 MiB are on disk, then
// continued: by a pause and a resume of the same session, by a cancel for a pause and a new
// session, by the engine's stop and a new engine. Nothing is fetched twice from the start.
TEST(CommuterDownload, InterruptedDownloadsContinueWhereTheyStopped) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  enum class How { kPauseResume, kCancelForPause, kEngineStop };
  struct Case {
    const char* name;
    How how;
  };
  const std::vector<Case> cases = {
      {"pause, then resume", How::kPauseResume},
      {"cancelled for a pause, then a new session", How::kCancelForPause},
      {"the engine stopped, then a new engine", How::kEngineStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::TestFolder folder;
    RangeLoggingNginx nginx(folder, "    location /slow/ { limit_rate 2m; }\n");
    const std::string data = Pattern(10 * kMiB + 333, 11);
    ASSERT_TRUE(nginx.Write("slow/f.bin", data));
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    const std::string path = folder.File("out.bin");
    std::unique_ptr<DownloadHarness> h = std::make_unique<DownloadHarness>();
    h->Start();
    Transfer* first = h->NewTransfer(nginx.Url("/slow/f.bin"));
    ASSERT_EQ(AddDownload(*h, first, L"interrupted", path), 0);
    ASSERT_TRUE(WaitFor([&] { return BytesWrittenInto(path + ".qxdownload") >= static_cast<int64_t>(2 * kMiB); },
                        std::chrono::seconds(30)));
    Transfer* finisher = first;
    if (c.how == How::kPauseResume) {
      ASSERT_EQ(h->engine->commuter_control_session(L"interrupted", commuter::kControlPause, 0), 0);
      ASSERT_TRUE(h->Pump([&] { return h->sink.Count("will_paused", first) == 1; }));
      EXPECT_TRUE(Exists(path + ".qxfragcfg"));
      ASSERT_EQ(h->engine->commuter_control_session(L"interrupted", commuter::kControlResume, 0), 0);
    } else if (c.how == How::kCancelForPause) {
      ASSERT_EQ(h->engine->commuter_control_session(L"interrupted", commuter::kControlCancel, commuter::kReasonPause), 0);
      ASSERT_TRUE(h->PumpUntilHandedBack({first}));
      EXPECT_EQ(h->sink.Value("did_canceled", first), commuter::kReasonPause);
      EXPECT_TRUE(Exists(path + ".qxfragcfg"));
      finisher = h->NewTransfer(nginx.Url("/slow/f.bin"));
      ASSERT_EQ(AddDownload(*h, finisher, L"interrupted-2", path), 0);
    } else {
      h->engine->commuter_stop();
      EXPECT_EQ(h->sink.Value("did_canceled", first), commuter::kReasonSignoff);
      EXPECT_TRUE(Exists(path + ".qxfragcfg"));
      h = std::make_unique<DownloadHarness>();
      h->Start();
      finisher = h->NewTransfer(nginx.Url("/slow/f.bin"));
      ASSERT_EQ(AddDownload(*h, finisher, L"interrupted-3", path), 0);
    }
    ASSERT_TRUE(h->PumpUntilHandedBack({finisher}, std::chrono::seconds(60)));
    EXPECT_EQ(h->sink.Value("did_completed", finisher), 0);
    EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
    ExpectNoLeftovers(path);
    // Only the very first request started at byte 0.
    const std::vector<std::string> lines = nginx.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("bytes=0-", 0) == 0; }), 1)
        << ::testing::PrintToString(lines);
  }
}

TEST(CommuterDownload, TheCallerMovesTheFileWhenItSaysSo) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(6 * kMiB + 5, 3);
  peer.Set(data, "\"v1\"");
  wnet_test::TestFolder folder;
  DownloadHarness h;
  h.Start();
  Transfer* t = h.NewTransfer(peer.Url());
  const std::string path = folder.File("out.bin");
  ASSERT_EQ(AddDownload(h, t, L"caller-moves", path, kSessionNoEngineProxy | kSessionCallerMovesFile), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  EXPECT_EQ(h.sink.Value("did_completed", t), 0);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Sha256OfFile(path + ".qxdownload"), wnetutils::Sha256Hex(data));
  EXPECT_FALSE(Exists(path + ".qxfragcfg"));
}

// A sink that notes how much of the range had reached the caller when the head was reported.
class MemoryRangeSink : public RecordingSink {
 public:
  void sink_commuter_request_header_completed(commuter::commuter_curlhandle*, void* request) override {
    heads.fetch_add(1);
    bytes_before_head.store(static_cast<int64_t>(static_cast<Transfer*>(request)->Body().size()));
    head_thread = std::this_thread::get_id();
  }
  std::atomic<int> heads{0};
  std::atomic<int64_t> bytes_before_head{-1};
  std::thread::id head_thread;
};

TEST(CommuterDownload, MemoryRangesReachTheCallerOnTheHeartbeatAfterTheHead) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(3 * kMiB, 21);
  struct Case {
    const char* name;
    Fault fault;
    uint64_t offset;
    uint64_t length;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"a range inside the resource", Fault::kNone, 1000, 700000, true},
      {"a range of one byte", Fault::kNone, 5, 1, true},
      {"the server sends the whole resource", Fault::kIgnoreRanges, 1000, 5000, false},
      {"the server sends other bytes", Fault::kWrongOffset, 1000, 5000, false},
      {"a 200 carrying the range", Fault::kOkWithContentRange, 1000, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Set(data, "\"m\"", c.fault);
    DownloadHarness h;
    h.Start();
    MemoryRangeSink sink;
    Transfer* t = h.NewTransfer(peer.Url());
    commuter::commuter_session_attr_t attr(L"memory", commuter::kKindDownload, L"",
                                           kSessionMemoryRange | kSessionNoEngineProxy | kSessionOneConnection, 0);
    attr.range_offset = c.offset;
    attr.range_length = c.length;
    attr.callbacks.write = &Transfer::Write;
    attr.callbacks.write_data = t;
    ASSERT_EQ(h.engine->commuter_add_session(&sink, t->easy, &attr, t), 0);
    ASSERT_TRUE(h.Pump([&] { return sink.DidCalls(t) == 1; }));
    if (c.delivered) {
      EXPECT_EQ(sink.Value("did_completed", t), 0);
      EXPECT_EQ(sink.heads.load(), 1);
      EXPECT_EQ(sink.bytes_before_head.load(), 0);
      EXPECT_EQ(sink.head_thread, std::this_thread::get_id());  // the heartbeat's thread
      EXPECT_EQ(t->Body(), data.substr(c.offset, c.length));
    } else {
      EXPECT_EQ(sink.Value("did_completed", t), commuter::kCommuterFailed);
      EXPECT_EQ(t->Body(), "");
    }
  }
}

// Whatever the scripted peer answers, the file ends byte-identical to the resource.
TEST(CommuterDownload, PitfallsOfTheServerEndByteIdentical) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* name;
    Fault fault;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"200 to the probe", Fault::kIgnoreRanges, 9 * kMiB + 123},
      {"206 at a wrong offset", Fault::kWrongOffset, 9 * kMiB + 123},
      {"200 with Content-Range", Fault::kOkWithContentRange, 9 * kMiB + 123},
      {"no length", Fault::kNoLength, 9 * kMiB + 123},
      {"ranges refused", Fault::kRefuseRanges, 9 * kMiB + 123},
      {"500 to the probe", Fault::kErrorOnProbe, 9 * kMiB + 123},
      {"503 to the second connection", Fault::kErrorOnSecond, 9 * kMiB + 123},
      {"an empty resource", Fault::kNone, 0},
      {"a resource of one byte", Fault::kNone, 1},
      {"exactly the probe's size", Fault::kNone, 4194304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, 5);
    peer.Set(data, "\"p\"", c.fault);
    wnet_test::TestFolder folder;
    const std::string path = folder.File("out.bin");
    EXPECT_EQ(DownloadOnce(peer.Url(), path), 0);
    EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
    ExpectNoLeftovers(path);
  }
}

// The first run is cut (the connection dropped after some bytes); what the second run finds on
// the server decides: the same resource resumes with less than the whole; a changed one starts
// afresh. The file is always the resource of the second run.
TEST(CommuterDownload, CutRunsResumeOrStartAfreshByWhatTheServerHasNow) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const size_t size = 9 * kMiB + 77;
  const std::string original = Pattern(size, 8);
  struct Case {
    const char* name;
    size_t drop_after;  // body bytes of each of the first run's answers
    std::string second_body;
    std::string second_etag;
    bool resumes;  // the second run fetches less than the whole
  };
  const std::vector<Case> cases = {
      {"reset early in the probe", 1, original, "\"o\"", false},
      {"reset late in the probe", 4194304 - 10, original, "\"o\"", true},
      {"reset in the fragments", 200000, original, "\"o\"", true},
      {"validator changed between runs", 3 * kMiB, Pattern(size, 9), "\"changed\"", false},
      {"total changed between runs", 3 * kMiB, Pattern(size + 4096, 8), "\"o\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::TestFolder folder;
    const std::string path = folder.File("out.bin");
    peer.Set(original, "\"o\"");
    peer.DropNext(2, c.drop_after);
    EXPECT_GT(DownloadOnce(peer.Url(), path), 0);  // a transfer failure
    EXPECT_FALSE(Exists(path));
    peer.DropNext(0, 0);
    peer.Set(c.second_body, c.second_etag);
    peer.ResetCounts();
    EXPECT_EQ(DownloadOnce(peer.Url(), path), 0);
    EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(c.second_body));
    ExpectNoLeftovers(path);
    if (c.resumes) {
      EXPECT_LT(peer.BytesSent(), c.second_body.size()) << ::testing::PrintToString(peer.Ranges());
    }
  }
}

TEST(CommuterDownload, OneLocalPathOneTransfer) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(5 * kMiB, 31);
  peer.Set(data, "\"one\"");
  peer.Throttle(256 * 1024, std::chrono::milliseconds(50));
  wnet_test::TestFolder folder;
  DownloadHarness h;
  h.Start();
  const std::string path = folder.File("out.bin");
  Transfer* first = h.NewTransfer(peer.Url());
  Transfer* second = h.NewTransfer(peer.Url());
  ASSERT_EQ(AddDownload(h, first, L"one-a", path), 0);
  ASSERT_EQ(AddDownload(h, second, L"one-b", path), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({first, second}, std::chrono::seconds(60)));
  EXPECT_EQ(h.sink.Value("did_completed", first), 0);
  EXPECT_EQ(h.sink.Value("did_completed", second), commuter::kCommuterDuplicate);
  EXPECT_EQ(h.sink.Count("will_working", second), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  ExpectNoLeftovers(path);
}

TEST(CommuterDownload, AStaleTemporaryFileLeavesNoTail) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(100000, 41);
  peer.Set(data, "\"short\"");
  wnet_test::TestFolder folder;
  const std::string path = folder.File("out.bin");
  ASSERT_TRUE(wnet_test::WriteWholeFile(path + ".qxdownload", Pattern(3 * kMiB, 42)));
  EXPECT_EQ(DownloadOnce(peer.Url(), path, kSessionNoEngineProxy | kSessionOneConnection), 0);
  EXPECT_EQ(SizeOf(path), static_cast<int64_t>(data.size()));
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
}

// The move into place fails (the local path is a folder): the session ends with the write
// failure, both files stay, and the next session only moves the file.
TEST(CommuterDownload, AFailedMoveKeepsTheFilesAndTheNextSessionMovesThem) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(2 * kMiB + 9, 51);
  peer.Set(data, "\"mv\"");
  wnet_test::TestFolder folder;
  const std::string path = folder.File("out.bin");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_TRUE(wnet_test::WriteWholeFile(path + "/keep", "x"));
  DownloadHarness h;
  h.Start();
  Transfer* t = h.NewTransfer(peer.Url());
  ASSERT_EQ(AddDownload(h, t, L"move", path), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  EXPECT_EQ(h.sink.Value("did_completed", t), commuter::kCommuterWriteFailed);
  EXPECT_TRUE(Exists(path + ".qxdownload"));
  EXPECT_TRUE(Exists(path + ".qxfragcfg"));
  ASSERT_EQ(::unlink((path + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  peer.ResetCounts();
  Transfer* again = h.NewTransfer(peer.Url());
  ASSERT_EQ(AddDownload(h, again, L"move-2", path), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({again}));
  EXPECT_EQ(h.sink.Value("did_completed", again), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  ExpectNoLeftovers(path);
  EXPECT_EQ(peer.Ranges().size(), 0u);  // nothing was fetched again
}

// The server goes silent after its first piece; once the platform clock passed the stall limit the
// session ends as stalled with its files kept, and the next one resumes to the same bytes.
TEST(CommuterDownload, AStalledDownloadEndsOnThePlatformClockAndResumes) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(3 * kMiB, 61);
  peer.Set(data, "\"st\"");
  peer.Throttle(kMiB, std::chrono::seconds(30));
  wnet_test::TestFolder folder;
  const std::string path = folder.File("out.bin");
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    DownloadHarness h;
    h.Start();
    Transfer* t = h.NewTransfer(peer.Url());
    ASSERT_EQ(AddDownload(h, t, L"stall", path), 0);
    ASSERT_TRUE(WaitFor([&] { return BytesWrittenInto(path + ".qxdownload") >= static_cast<int64_t>(kMiB); }));
    Vek::clock::Advance((commuter::commuter_dnldsession::kStallSeconds + 1) * 1000000LL);
    ASSERT_TRUE(h.PumpUntilHandedBack({t}));
    EXPECT_EQ(h.sink.Value("did_completed", t), commuter::kCommuterStalled);
    EXPECT_TRUE(Exists(path + ".qxfragcfg"));
  }
  Vek::clock::UseRealClock();
  peer.Throttle(0, std::chrono::milliseconds(0));
  peer.ResetCounts();
  EXPECT_EQ(DownloadOnce(peer.Url(), path), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  EXPECT_LT(peer.BytesSent(), data.size()) << ::testing::PrintToString(peer.Ranges());
}

}  // namespace
}  // namespace commuter_test
