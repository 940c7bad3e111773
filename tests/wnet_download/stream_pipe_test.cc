// The download data pipe: owned pieces, the one-shot data-ready callback, the completion status and
// what the stream input makes of it, and a writer and a reader on two threads with back-pressure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "download_test_util.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download_stream_handle.h"

namespace wxfer_test {
namespace {

using wXfer::BytesData;
using wXfer::DownloadStreamHandle;
using wXfer::InputStream;
using wXfer::StreamHandleInputStream;

struct PieceCase {
  const char* name;
  const char* source;
  uint32_t size;
  bool force;
  bool has_data;
  uint32_t kept_size;
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class BytesDataCases : public ::testing::TestWithParam<PieceCase> {};

TEST_P(BytesDataCases, CopiesOrStaysEmpty) {
  const PieceCase& c = GetParam();
  BytesData piece(c.source, c.size, c.force);
  EXPECT_EQ(piece.data() != nullptr, c.has_data);
  EXPECT_EQ(piece.size(), c.kept_size);
  if (c.kept_size > 0) {
    EXPECT_EQ(std::memcmp(piece.data(), c.source, c.kept_size), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BytesDataCases,
                         ::testing::Values(PieceCase{"copy", "abc", 3, false, true, 3},
                                           PieceCase{"null_source", nullptr, 5, false, false, 0},
                                           PieceCase{"zero_size", "abc", 0, false, false, 0},
                                           PieceCase{"zero_size_forced", "abc", 0, true, true, 0}));

struct CountingFeeder : wXfer::StreamWriteAbleObserver {
  void NotifyWriteAble() override { ++told; }
  std::atomic<int> told{0};
};

TEST(DownloadStreamHandle, DataReadyFiresOnceAndAtOnceWhenDataWaits) {
  DownloadStreamHandle handle(L"{g}");
  int fired = 0;
  handle.RegisterDataReady([&] { ++fired; });
  handle.OnDataArrived("a", 1);
  handle.OnDataArrived("b", 1);
  EXPECT_EQ(fired, 1);  // one-shot: the second delivery finds nobody
  // Registered while data waits: fires at once, so a reader that found the queue empty a moment
  // ago never misses the delivery that came in between.
  handle.RegisterDataReady([&] { ++fired; });
  EXPECT_EQ(fired, 2);
  std::unique_ptr<BytesData> out;
  while (handle.ReadData(out) == 1) {
  }
  handle.RegisterDataReady([&] { ++fired; });
  EXPECT_EQ(fired, 2);  // nothing queued: it waits
  handle.RegisterDataReady(nullptr);  // cleared
  handle.OnDataArrived("c", 1);
  EXPECT_EQ(fired, 2);
  handle.RegisterDataReady([&] { ++fired; });
  EXPECT_EQ(fired, 3);
  handle.ReadData(out);
  handle.RegisterDataReady([&] { ++fired; });
  handle.Complete(wXfer::kNetworkRequestOk);  // the completion wakes a waiting reader too
  EXPECT_EQ(fired, 4);
}

TEST(DownloadStreamHandle, CompletionIsStoredOnceAndAnsweredToLateRegistrations) {
  DownloadStreamHandle handle(L"{g}");
  std::vector<int> heard;
  EXPECT_EQ(handle.RegisterCompletion([&](int status) { heard.push_back(status); }), wXfer::kNetworkRequestPending);
  handle.Complete(wXfer::kNetworkRequestNetworkFailed);
  handle.Complete(wXfer::kNetworkRequestOk);  // the status moves once
  EXPECT_EQ(heard, std::vector<int>{wXfer::kNetworkRequestNetworkFailed});
  EXPECT_EQ(handle.RegisterCompletion(nullptr), wXfer::kNetworkRequestNetworkFailed);
  EXPECT_EQ(handle.CompletionStatus(), wXfer::kNetworkRequestNetworkFailed);
}

struct StatusCase {
  int status;
  wXfer::DownloadInterruptReason reason;
};

TEST(StreamHandleInputStream, CompletionStatusGivesTheReason) {
  const StatusCase cases[] = {{wXfer::kNetworkRequestOk, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                              {wXfer::kNetworkRequestNetworkFailed, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED},
                              {wXfer::kNetworkRequestWriteError, wXfer::DOWNLOAD_INTERRUPT_REASON_CURL_WRITE_ERROR},
                              {5, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE}};
  for (const StatusCase& c : cases) {
    auto handle = std::make_shared<DownloadStreamHandle>(L"{g}");
    handle->Complete(c.status);
    StreamHandleInputStream stream(L"{g}", handle);
    int heard = -2;
    stream.RegisterCompletionCallback([&](int status) { heard = status; });
    stream.Initialize();  // the completion is known: processed at once, without a task
    EXPECT_EQ(heard, c.status) << c.status;
    EXPECT_EQ(stream.GetCompletionStatus(), c.reason) << c.status;
  }
}

TEST(StreamHandleInputStream, ReadStatesFollowDataAndCompletion) {
  RunnerScope runners;
  auto handle = std::make_shared<DownloadStreamHandle>(L"{g}");
  auto stream = std::make_shared<StreamHandleInputStream>(L"{g}", handle);
  std::atomic<int> heard{-2};
  stream->RegisterCompletionCallback([&](int status) { heard = status; });
  std::atomic<bool> initialized{false};
  std::atomic<bool> done{false};
  std::vector<int> states;
  std::string bytes;
  // The input is read on the file runner, as a download file reads it.
  auto on_runner = [&](std::function<void()> body) {
    done = false;
    auto task = vorltask::CreateVorlTask(vorltask::TaskAttr{}, [&, body] {
      body();
      done = true;
    });
    ASSERT_TRUE(vorltask::GetQXTManager()->PostTask(vorltask::kXferDownloadTaskRunner, task));
    ASSERT_TRUE(runners.RunUntil([&] { return done.load(); }));
  };
  auto read = [&] {
    std::unique_ptr<BytesData> piece;
    const InputStream::StreamState state = stream->Read(piece);
    states.push_back(state);
    if (piece != nullptr && piece->size() > 0) bytes.append(piece->data(), piece->size());
  };
  on_runner([&] {
    stream->Initialize();
    initialized = true;
    read();  // nothing yet
  });
  handle->OnDataArrived("xy", 2);
  on_runner(read);  // data
  on_runner([&] {
    handle->Complete(wXfer::kNetworkRequestOk);  // its processing is a task queued behind this one
    read();  // exhausted, completion known but not processed yet
  });
  ASSERT_TRUE(runners.RunUntil([&] { return heard.load() == wXfer::kNetworkRequestOk; }));
  on_runner(read);  // complete
  EXPECT_EQ(states, (std::vector<int>{InputStream::EMPTY, InputStream::HAS_DATA, InputStream::WAIT_FOR_COMPLETION,
                                      InputStream::COMPLETE}));
  EXPECT_EQ(bytes, "xy");
  on_runner([&] { stream.reset(); });  // the stream goes on its runner
}

TEST(StreamHandleInputStream, WithoutAHandleItIsEmpty) {
  StreamHandleInputStream stream(L"{g}", nullptr);
  EXPECT_TRUE(stream.IsEmpty());
  std::unique_ptr<BytesData> piece;
  EXPECT_EQ(stream.Read(piece), InputStream::EMPTY);
  ASSERT_NE(piece, nullptr);
  EXPECT_TRUE(piece->empty());
}

// A writer thread and a reader thread with the pause and resume of the request engine: the writer
// stops when asked to pause until it is told it may write again. Every byte arrives, in order.
TEST(DownloadStreamHandle, WriterAndReaderOnTwoThreadsLoseNothing) {
  constexpr int kPieces = 400;
  constexpr uint32_t kPiece = 4096;
  auto handle = std::make_shared<DownloadStreamHandle>(L"{g}", 64 * 1024);
  struct Feeder : wXfer::StreamWriteAbleObserver {
    void NotifyWriteAble() override { paused = false; }
    std::atomic<bool> paused{false};
  } feeder;
  handle->SetRequest(&feeder);
  const std::string payload = Payload(kPieces * kPiece);
  std::atomic<int> pauses{0};
  std::thread writer([&] {
    for (int i = 0; i < kPieces; ++i) {
      // Bounded: a wake-up that came before the pause was noted only costs the bound.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (feeder.paused && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (handle->OnDataArrived(payload.data() + i * kPiece, kPiece) == -1) {
        feeder.paused = true;
        ++pauses;
      }
    }
    handle->Complete(wXfer::kNetworkRequestOk);
  });
  std::string received;
  std::atomic<bool> ready{false};
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<BytesData> piece;
    if (handle->ReadData(piece) == 1) {
      received.append(piece->data(), piece->size());
      continue;
    }
    if (handle->CompletionStatus() != wXfer::kNetworkRequestPending && handle->QueuedPieces() == 0) break;
    ready = false;
    handle->RegisterDataReady([&] { ready = true; });
    while (!ready && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  writer.join();
  handle->SetRequest(nullptr);
  EXPECT_GE(pauses.load(), 1);
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

}  // namespace
}  // namespace wxfer_test
