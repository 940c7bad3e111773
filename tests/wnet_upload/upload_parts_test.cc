// What a transfer and its workers compute without a peer: the sampled progress, completed parts,
// the worker's scaling of libcurl's counts to the part, how many workers a transfer starts, and a
// part far past 4 GiB in a sparse file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "upload_test_util.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_worker.h"

namespace wnet_upload_test {
namespace {

using wXfer::SampleUploadProgress;
using wXfer::UploadPartProgress;

TEST(UploadProgress, SampledProgressStaysWithinZeroAndTheTotal) {
  auto a = std::make_shared<UploadPartProgress>(1, 100);
  auto b = std::make_shared<UploadPartProgress>(2, -5);  // a negative length counts as 0
  EXPECT_EQ(b->length(), 0);
  a->SetSent(250);  // clamped to the length
  EXPECT_EQ(a->sent(), 100);
  EXPECT_EQ(SampleUploadProgress({a, b}, 1000, 50), 150);
  EXPECT_EQ(SampleUploadProgress({a, b}, 120, 50), 120);
  EXPECT_EQ(SampleUploadProgress({a}, 1000, -500), 0);
}

TEST(UploadProgress, AWorkerScalesLibcurlsCountsToItsPart) {
  auto stream = std::make_shared<wXfer::UploadSourceStream>(1, 0, 5000);
  auto progress = std::make_shared<UploadPartProgress>(1, 5000);
  auto worker = std::make_shared<wXfer::UploadWorker>(nullptr, stream, progress, nullptr);
  worker->OnUploadProgress(2600, 5200);  // the form's own bytes do not count
  EXPECT_EQ(progress->sent(), 2500);
  worker->OnUploadProgress(6'000'000'000LL, 6'000'000'000LL);  // no overflow in the scaling
  EXPECT_EQ(progress->sent(), 5000);
  worker->OnBodyComplete(5000);
  EXPECT_EQ(progress->sent(), 5000);
  EXPECT_EQ(worker->SeekBody(0, SEEK_SET), false);  // a part body never rewinds
}

TEST(UploadTransferParts, AtMostTheParallelPartsStartAndACompletedSizeCountsOnce) {
  UploadHost host;
  TestJob job;
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->source_kind = wXfer::UploadUrlParameters::kSourceBuffer;  // workers fail: no request is made
  params->id = Vek::CStringT<wchar_t>(L"u");
  wXfer::UploadTransferImpl transfer(&job, 500, params->id);
  wXfer::UploadTransferSpec spec;
  for (int part = 1; part <= 5; ++part) spec.parts.push_back({part, (part - 1) * 100, 100});
  spec.params = params;
  spec.parallel_parts = 2;
  transfer.Start(spec);
  EXPECT_EQ(transfer.GetActiveWorkerCount(), 2);
  transfer.Start(spec);  // parts that have a worker are skipped; the limit holds
  EXPECT_EQ(transfer.GetActiveWorkerCount(), 2);
  ASSERT_TRUE(host.RunUntil([&] { return job.Ends() == 2; }));
  for (const auto& failed : job.failed) EXPECT_EQ(failed.code, wXfer::kUploadRequestNotBuilt);
  EXPECT_EQ(transfer.GetActiveWorkerCount(), 0);
  EXPECT_FALSE(transfer.TimerRunning());  // no worker left: no more progress reports
  transfer.MarkPartCompleted(1, 100);
  transfer.MarkPartCompleted(1, 100);
  EXPECT_EQ(transfer.GetBytesSent(), 100);
  transfer.Cancel(true);
  EXPECT_EQ(transfer.GetBytesSent(), 0);
}

TEST(UploadFileLarge, APartPastFourGibibytesIsReadAtItsOffset) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(vorltask::GetQXTManager()->CreateTaskRunner(vorltask::kXferDownloadTaskRunner, 33, 0, 0, 0));
  const std::string path = folder.File("sparse.bin");
  const int64_t size = 5LL << 30;
  const int64_t offset = (9LL << 29) - 7;  // 4.5 GiB - 7
  const std::string marker = PatternBytes(300000);
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(offset);
    out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
  }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  auto params = FileParams("http://127.0.0.1:9/up", path);
  wXfer::UploadJobParams record;
  record.id = params->id;
  record.path = params->path;
  record.source_size = size;
  record.params = params;
  auto file = std::make_shared<wXfer::UploadFileImpl>(record);
  auto stream = file->GetOrCreateStream(3, offset, static_cast<int64_t>(marker.size()));
  ASSERT_TRUE(file->StartStream(3));
  std::string got;
  std::string buffer(65536, '\0');
  for (int i = 0; i < 20000; ++i) {
    const auto r = stream->Read(buffer.data(), 65536);
    if (r.status == wXfer::READ_DATA) got.append(buffer.data(), r.count);
    if (r.status == wXfer::READ_END || r.status == wXfer::READ_FAILED) break;
    if (r.status == wXfer::READ_WAIT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(got == marker);
}

}  // namespace
}  // namespace wnet_upload_test
