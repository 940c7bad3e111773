// Counts above 4 GiB without moving 4 GiB: a download of a resource of 4 GiB and a few MiB that an
// earlier run left as a sparse partial file (its first 4 GiB read as the zeros the resource holds
// there), restored as an interrupted item and resumed, in one request and in parallel. The requests
// ask for the right ranges past 2^32, the progress and sizes count past 2^32, the speed counts only
// what moved now, and the file ends whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "parallel_test_util.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/resource_downloader.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t k4GiB = int64_t{1} << 32;
// The resource: zeros up to kZerosEnd, then bytes that depend on their position.
constexpr int64_t kTotal = k4GiB + 6 * kMiB + 123;
constexpr int64_t kZerosEnd = k4GiB + kMiB;
const std::string kETag = "\"big\"";

char ByteAt(int64_t position) {
  if (position < kZerosEnd) return 0;
  return static_cast<char>((static_cast<uint64_t>(position) * 2654435761u) >> 13);
}

std::string Bytes(int64_t from, int64_t to) {
  std::string bytes(static_cast<size_t>(to - from), '\0');
  for (int64_t p = from; p < to; ++p) bytes[static_cast<size_t>(p - from)] = ByteAt(p);
  return bytes;
}

bool WriteAt(const std::string& path, int64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::string ReadAt(const std::string& path, int64_t offset, int64_t length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
  ::close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The owner of a restored item, doing what the in-progress manager does for it: resolve its target,
// send the request that continues it, and start it on the response.
class ResumeHost : public wXfer::DownloadItemImplDelegate, public wXfer::UrlDownloadHandler::Delegate {
 public:
  void DetermineDownloadTarget(wXfer::DownloadItemImpl* item, TargetCallback callback) override {
    wXfer::DownloadTargetInfo info;
    info.target_path = item->GetTargetPath();
    info.intermediate_path = item->GetCurrentPath();
    callback(std::move(info));
  }
  void ResumeAfterInterrupt(xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params,
                            std::shared_ptr<ns_event_log::EventLogWithSource> source) override {
    downloaders_.push_back(wXfer::ResourceDownloader::CreateMain(params, this, 0, std::move(source)));
  }
  void OnUrlDownloadStarted(std::shared_ptr<wXfer::DownloadCreateInfo> info, std::shared_ptr<wXfer::InputStream> stream,
                            uint32_t downloader_id, std::shared_ptr<ns_event_log::EventLogWithSource>) override {
    wXfer::DownloadFileFactory factory;
    std::unique_ptr<wXfer::DownloadFile> file =
        info->result == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE
            ? factory.Create(info->save_info, Vek::FilePath(), std::move(stream), 0, item->GetGuid(),
                             item->GetDestinationObserver(), item->GetMainTaskKey())
            : nullptr;
    item->Start(std::move(file), [this, downloader_id](bool) { main_cancelled.push_back(downloader_id); }, *info);
  }
  void OnUrlDownloadError(const Vek::CStringT<wchar_t>&, uint32_t) override {}
  void OnUrlDownloadStopped(uint32_t) override {}
  void OnHandlerCreated(std::unique_ptr<wXfer::UrlDownloadHandler>) override {}
  void OnUrlDownloadResponseEntity(const Vek::CStringT<wchar_t>&, std::shared_ptr<wNet::FileTransferDiagnosticInfo>,
                                   std::shared_ptr<wXfer::DownloadResponseEntity>&) override {}
  void OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<wXfer::DownloadUrlParameters>&) override {}

  void Clear() { downloaders_.clear(); }

  wXfer::DownloadItemImpl* item = nullptr;
  std::vector<uint32_t> main_cancelled;

 private:
  std::vector<std::unique_ptr<wXfer::ResourceDownloader>> downloaders_;
};

// What the item reports while it runs.
class ProgressWatch : public wXfer::DownloadItem::Observer {
 public:
  void OnDownloadUpdated(wXfer::DownloadItem* item) override {
    monotonic = monotonic && item->GetReceivedSize() >= last_received;
    last_received = item->GetReceivedSize();
    last_total = item->GetTotalSize();
    max_speed = std::max(max_speed, item->GetBytesPerSecond());
    parallel |= item->UsesParallelRequests();
  }
  int64_t last_received = 0;
  int64_t last_total = 0;
  int64_t max_speed = 0;
  bool monotonic = true;
  bool parallel = false;
};

struct LargeCase {
  const char* name;
  bool parallel;
  std::vector<wXfer::ReceivedSlice> slices;  // what the earlier run recorded (its bytes are on disk)
  std::vector<int64_t> requested;            // the ranges asked for now
};

TEST(ParallelLarge, ASparsePartialPast4GiBIsResumedWithCountsPast4GiB) {
  const int64_t received = k4GiB + 2 * kMiB;
  const int64_t hole_end = k4GiB + 4 * kMiB;
  const LargeCase cases[] = {
      {"one request", false, {{0, received, false}}, {received}},
      {"parallel, a hole and the tail", true, {{0, received, false}, {hole_end, kMiB, false}}, {received, hole_end + kMiB}},
  };
  LoopbackHttpServer server;
  DownloadHarness h;
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The slices are decided on the holes the item was restored with: the main answer holds all
    // but its first piece back until every other range has been asked for, however slowly this
    // process runs (a main request that filled its hole first would leave only the tail to cut).
    // Shared with the server's threads, which may still finish a piece after the case.
    struct Hold {
      Gate others_asked;
      std::mutex lock;
      size_t others_pending = 0;
    };
    auto hold = std::make_shared<Hold>();
    hold->others_pending = c.requested.size() - 1;
    const int64_t main_start = c.requested.front();
    const bool parallel = c.parallel;
    server.SetHandler("/big", [hold, main_start, parallel](const RecordedRequest& request) {
      const int64_t start = RangeStart(request);
      if (start < k4GiB || start >= kTotal) return ScriptedResponse::Text(500, "not expected");
      ScriptedResponse answer =
          ScriptedResponse::Bytes(206, Bytes(start, kTotal))
              .WithHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(kTotal - 1) + "/" +
                                               std::to_string(kTotal))
              .WithHeader("ETag", kETag);
      if (start == main_start && parallel) {
        answer.piece_size = 256 * 1024;
        answer.after_piece = [hold](size_t) { hold->others_asked.Wait(); };
      } else if (start != main_start) {
        std::lock_guard<std::mutex> guard(hold->lock);
        if (hold->others_pending > 0 && --hold->others_pending == 0) hold->others_asked.Open();
      }
      return answer;
    });
    std::unique_ptr<ParallelSettings> tuning;
    if (c.parallel) tuning = std::make_unique<ParallelSettings>();
    const std::string target = h.data.File(std::string(c.parallel ? "parallel" : "single") + "-big.bin");
    const std::string partial = target + ".crdownload";
    // The earlier run's partial file: sparse, with the recorded bytes that are not zeros written.
    const wXfer::ReceivedSlice& last = c.slices.back();
    const int fd = ::open(partial.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, last.offset + last.received_size), 0);
    ASSERT_EQ(::close(fd), 0);
    for (const wXfer::ReceivedSlice& slice : c.slices) {
      const int64_t from = std::max(slice.offset, kZerosEnd);
      const int64_t to = slice.offset + slice.received_size;
      if (from < to) {
        ASSERT_TRUE(WriteAt(partial, from, Bytes(from, to)));
      }
    }
    wXfer::DownloadItemRestoreInfo restore;
    restore.guid = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(std::string("{big-") + (c.parallel ? "p}" : "s}")));
    restore.id = 7;
    restore.target_path = Vek::FilePath(target);
    restore.current_path = Vek::FilePath(partial);
    restore.url_chain = {server.Url("/big")};
    restore.etag = kETag;
    restore.received_bytes = 0;
    for (const wXfer::ReceivedSlice& slice : c.slices) restore.received_bytes += slice.received_size;
    restore.total_bytes = kTotal;
    restore.received_slices = c.slices;
    restore.public_state = static_cast<int32_t>(wXfer::DownloadPublicState::INTERRUPTED);
    restore.last_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED;
    ResumeHost host;
    auto item = std::make_unique<wXfer::DownloadItemImpl>(&host, restore);
    host.item = item.get();
    ProgressWatch watch;
    item->AddObserver(&watch);
    xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(
        new wXfer::DownloadUrlParameters(server.Url("/big"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(target))));
    params->id = restore.guid;
    const size_t before = server.RequestCount();
    item->Resume(true, params.get());
    ASSERT_TRUE(h.RunUntil([&] { return item->GetState() != wXfer::DownloadPublicState::IN_PROGRESS; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(item->GetState(), wXfer::DownloadPublicState::COMPLETE) << item->DescribeForLog(true);
    EXPECT_EQ(item->GetReceivedSize(), kTotal);
    EXPECT_EQ(item->GetTotalSize(), kTotal);
    EXPECT_TRUE(watch.monotonic);
    EXPECT_GT(watch.last_received, k4GiB);
    EXPECT_EQ(watch.parallel, c.parallel);
    // The speed counts what moved in this run (a few MiB), never the bytes of the earlier run.
    EXPECT_GT(watch.max_speed, 0);
    EXPECT_LT(watch.max_speed, k4GiB);
    // The requests asked for exactly the missing ranges, with the validator.
    std::vector<int64_t> requested;
    const std::vector<RecordedRequest> requests = server.Requests();
    for (size_t n = before; n < requests.size(); ++n) {
      requested.push_back(RangeStart(requests[n]));
      EXPECT_EQ(requests[n].Header("If-Range"), kETag);
    }
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, c.requested);
    // The file: its full size, and every byte fetched now where it belongs.
    EXPECT_FALSE(FileExists(partial));
    EXPECT_EQ(SizeOf(target), kTotal);
    const std::vector<wXfer::ReceivedSlice> fetched = wXfer::ComputeSlicesToFetch(c.slices);
    for (const wXfer::ReceivedSlice& range : fetched) {
      const int64_t end = range.received_size == 0 ? kTotal : range.offset + range.received_size;
      EXPECT_TRUE(ReadAt(target, range.offset, end - range.offset) == Bytes(range.offset, end)) << range.offset;
    }
    item->RemoveObserver(&watch);
    item.reset();
    host.Clear();
    ::unlink(target.c_str());
  }
}

}  // namespace
}  // namespace wnet_download_test
