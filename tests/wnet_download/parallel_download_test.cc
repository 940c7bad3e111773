// Parallel downloads end to end through the file-transfer manager, against a loopback server that
// answers the slice requests well or badly (one case a process) (the whole resource, 416, a drop mid-way, silence, a
// stall, another version of the resource), and through tinyproxy. Each ends byte-exact with the
// version the main response started, or with a clear reason; never with a splice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "parallel_test_util.h"
#include "server_process.h"
#include "tinyproxy.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

constexpr size_t kMiB = 1024 * 1024;

// The main request (no Range), coming slowly: the slices start writing before it reaches them.
ScriptedResponse SlowMain(const RecordedRequest& request, const ServedResource& resource) {
  ScriptedResponse answer = ServeRange(request, resource);
  answer.Slow(128 * 1024, std::chrono::milliseconds(10));
  return answer;
}

// What the cases answer from: the version the main response starts, another version, and the two
// slice offsets of a fresh download cut into three.
struct SliceWorld {
  ServedResource v1{Payload(kParallelTestSize, 31), "\"v1\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  ServedResource v2{Payload(kParallelTestSize, 32), "\"v2\"", "Wed, 02 Oct 2024 10:00:00 GMT"};
  int64_t s1 = ExpectedSliceOffsets(kParallelTestSize, 3).at(0);
  int64_t s2 = ExpectedSliceOffsets(kParallelTestSize, 3).at(1);
};
const SliceWorld& World() {
  static const SliceWorld world;
  return world;
}

// A ranged answer from `start` taken from the other version, as if the resource had been replaced;
// with `honour_if_range` the server sees the first version's validator (and so answers whole).
ScriptedResponse FromNewVersion(int64_t start, bool honour_if_range) {
  RecordedRequest request;
  request.headers = {{"Range", "bytes=" + std::to_string(start) + "-"}};
  if (honour_if_range) request.headers.emplace_back("If-Range", World().v1.etag);
  return ServeRange(request, World().v2);
}

struct SliceFaultCase {
  const char* name;
  // The answer to a ranged request from `start`, given the ordinary one; `first` is true for the
  // first request from that offset.
  ScriptedResponse (*answer)(ScriptedResponse ordinary, int64_t start, bool first);
  // The main request waits after its first MiB until the first slice has sent its first MiB, and
  // then comes slowly, so that slice writes before the main request reaches it.
  bool hold_main;
  bool complete;           // false: the download ends with NETWORK_TIMEOUT (stalled)
  bool continued = false;  // a further request fetched a hole after an interruption
};

void PrintTo(const SliceFaultCase& c, std::ostream* os) { *os << c.name; }

class ParallelSliceFaults : public ::testing::TestWithParam<SliceFaultCase> {};

TEST_P(ParallelSliceFaults, EndsByteExactOrWithAClearReason) {
  const SliceFaultCase& c = GetParam();
  const SliceWorld& world = World();
  const int64_t s1 = world.s1;
  const int64_t s2 = world.s2;
  std::mutex lock;
  std::vector<int64_t> starts;
  Gate first_slice_sent;
  // Without hold_main, the main answer still holds back after its first MiB until both slices were
  // asked for: the slices are decided on a fresh download however slowly this process runs (a main
  // answer that came whole first would leave nothing to cut).
  Gate slices_asked;
  LoopbackHttpServer server;
  server.SetHandler("/p", [&](const RecordedRequest& request) {
    const int64_t start = RangeStart(request);
    if (start < 0) {
      if (!c.hold_main) {
        ScriptedResponse main = ServeRange(request, world.v1);
        main.piece_size = kMiB;
        main.after_piece = [&slices_asked](size_t) { slices_asked.Wait(); };
        return main;
      }
      ScriptedResponse main = SlowMain(request, world.v1);
      main.after_piece = [&first_slice_sent](size_t sent) {
        if (sent >= kMiB) first_slice_sent.Wait();
      };
      return main;
    }
    bool first = false;
    {
      std::lock_guard guard(lock);
      first = std::count(starts.begin(), starts.end(), start) == 0;
      starts.push_back(start);
      if (std::count(starts.begin(), starts.end(), s1) > 0 && std::count(starts.begin(), starts.end(), s2) > 0) {
        slices_asked.Open();
      }
    }
    ScriptedResponse answer = c.answer(ServeRange(request, world.v1), start, first);
    if (answer.piece_size == 0) answer.piece_size = kMiB;
    if (start == s1 && first) {
      if (answer.status == 206 && !answer.body.empty()) {
        answer.after_piece = [&first_slice_sent](size_t) { first_slice_sent.Open(); };
      } else {
        first_slice_sent.Open();
      }
    }
    return answer;
  });
  ParallelSettings tuning;
  DownloadHarness h;
  const std::string target = h.data.File("parallel.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/p"), target, callback, id), 1);
  bool parallel_seen = false;
  const auto watch = [&] {
    if (wXfer::DownloadItem* item = h.manager->GetDownloadItem(id)) parallel_seen |= item->UsesParallelRequests();
  };
  if (c.complete) {
    ASSERT_TRUE(h.RunUntil([&] {
      watch();
      return !callback->results.empty();
    }, std::chrono::seconds(90)));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(world.v1.body));  // the main response's version
  } else {
    // Everything but the stalled slice arrives: the main request up to the first slice, the start
    // of that one, and the second slice to the end. Then nothing comes for 240 reports of the file.
    std::vector<wXfer::ReceivedSlice> slices;
    ASSERT_TRUE(h.RunUntil([&] {
      watch();
      wXfer::DownloadItem* item = h.manager->GetDownloadItem(id);
      if (item == nullptr) return false;
      slices = item->GetSlices();
      return slices.size() == 3 && slices[0] == wXfer::ReceivedSlice{0, s1, false} && slices[1].offset == s1 &&
             slices[1].received_size > 0 && slices[2] == wXfer::ReceivedSlice{s2, kParallelTestSize - s2, true};
    }, std::chrono::seconds(90))) << ::testing::PrintToString(slices.size());
    EXPECT_LE(slices[1].received_size, static_cast<int64_t>(kMiB));
    AdvanceUntilResult(h, *callback);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT);
    EXPECT_EQ(callback->results[0].code, 5003);
    EXPECT_FALSE(FileExists(target));
  }
  EXPECT_TRUE(parallel_seen);
  const std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(RangeStart(requests[0]), -1);  // the main request asks for everything
  std::vector<int64_t> slice_starts;
  std::vector<int> ports{requests[0].remote_port};
  for (size_t n = 1; n < requests.size(); ++n) {
    const int64_t start = RangeStart(requests[n]);
    // The slices (each on a connection of its own), and later the request that goes on.
    if ((start == s1 || start == s2) && std::count(slice_starts.begin(), slice_starts.end(), start) == 0) {
      ports.push_back(requests[n].remote_port);
    }
    slice_starts.push_back(start);
    EXPECT_EQ(requests[n].Header("If-Range"), world.v1.etag) << n;
  }
  ASSERT_EQ(ports.size(), 3u) << ::testing::PrintToString(slice_starts);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  if (c.continued) {
    // The hole left by the drop: a request from inside the first slice.
    EXPECT_TRUE(std::any_of(slice_starts.begin(), slice_starts.end(),
                            [&](int64_t start) { return start > s1 && start < s2; }))
        << ::testing::PrintToString(slice_starts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelSliceFaults,
    ::testing::Values(
        SliceFaultCase{"every_slice_answered", [](ScriptedResponse ordinary, int64_t, bool) { return ordinary; }, true,
                       true},
        SliceFaultCase{"first_answered_whole_second_refused_416",
                       [](ScriptedResponse ordinary, int64_t start, bool) {
                         const ServedResource& v1 = World().v1;
                         if (start == World().s1) return ScriptedResponse::Bytes(200, v1.body).WithHeader("ETag", v1.etag);
                         if (start == World().s2) {
                           return ScriptedResponse::Bytes(416, "").WithHeader(
                               "Content-Range", "bytes */" + std::to_string(v1.body.size()));
                         }
                         return ordinary;
                       },
                       false, true},
        SliceFaultCase{"first_dropped_mid_way_then_continued",
                       [](ScriptedResponse ordinary, int64_t start, bool first) {
                         if (start == World().s1 && first) ordinary.DropAfter(2 * kMiB);
                         return ordinary;
                       },
                       true, true, true},
        SliceFaultCase{"second_never_answered",
                       [](ScriptedResponse ordinary, int64_t start, bool) {
                         return start == World().s2 ? ScriptedResponse::Silence() : ordinary;
                       },
                       true, true},
        SliceFaultCase{"first_stalls_after_1_mib",
                       [](ScriptedResponse ordinary, int64_t start, bool) {
                         if (start == World().s1) ordinary.Slow(kMiB, std::chrono::seconds(50));
                         return ordinary;
                       },
                       true, false},
        SliceFaultCase{"resource_replaced_new_version_whole_or_ranged",
                       [](ScriptedResponse, int64_t start, bool) { return FromNewVersion(start, start == World().s1); },
                       false, true}));

// Through tinyproxy: every slice passes the proxy; the file is whole.
TEST(ParallelDownload, SlicesPassThroughTinyproxy) {
  WNET_SKIP_UNLESS_BINARY("/usr/bin/tinyproxy");
  wnet_test::TestFolder folder("proxy");
  wnet_test::Tinyproxy proxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok());
  const ServedResource resource{Payload(kParallelTestSize, 33), "\"p1\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  LoopbackHttpServer server;
  server.SetHandler("/f", [&](const RecordedRequest& request) {
    return RangeStart(request) < 0 ? SlowMain(request, resource) : ServeRange(request, resource);
  });
  platform::settings::Set("proxy.ie.proxy", Json::Value("127.0.0.1:" + std::to_string(proxy.port())));
  platform::settings::Set("proxy.ie.bypass", Json::Value(""));
  {
    ParallelSettings tuning;
    DownloadHarness h;
    const std::string target = h.data.File("proxied.bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(server.Url("/f"), target, callback, id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(resource.body));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Every slice came through the proxy (tinyproxy's mark). The main request may have gone direct
    // while the proxy settings were still being detected.
    for (const RecordedRequest& request : requests) {
      if (RangeStart(request) > 0) {
        EXPECT_FALSE(request.Header("Via").empty()) << request.Header("Range");
      }
    }
    std::vector<int64_t> starts;
    for (const RecordedRequest& request : requests) starts.push_back(RangeStart(request));
    std::sort(starts.begin(), starts.end());
    std::vector<int64_t> expected{-1};
    for (int64_t offset : ExpectedSliceOffsets(kParallelTestSize, 3)) expected.push_back(offset);
    EXPECT_EQ(starts, expected);
  }
  platform::settings::Set("proxy.ie.proxy", Json::Value());
  platform::settings::Set("proxy.ie.bypass", Json::Value());
}

}  // namespace
}  // namespace wnet_download_test
