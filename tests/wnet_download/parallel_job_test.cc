// The parallel job without a network: how the rest of a resource is cut into slices, which slices
// the job asks for after the build delay (the size, speed and remaining-time gates, holes of a
// resumed download, an open tail already received), decided on the manual platform clock, and the
// job's pause, resume and cancel around that decision.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download_test_util.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/download/parallel_download_job.h"

namespace wxfer_test {
namespace {

using wXfer::ReceivedSlice;

constexpr int64_t kMiB = 1024 * 1024;

TEST(SplitRemainingContent, CutsTheRestIntoEqualSlicesWithAnOpenTail) {
  struct Case {
    const char* name;
    int64_t offset, length, minimum;
    int32_t count;
    std::vector<ReceivedSlice> slices;
  };
  const Case cases[] = {
      {"three equal slices", 0, 10'000'000, 1'365'333, 3,
       {{0, 3'333'333, false}, {3'333'333, 3'333'333, false}, {6'666'666, 0, false}}},
      {"no room for a second slice", 0, 2'000'000, 1'365'333, 3, {{0, 0, false}}},
      {"count 0", 500, 10'000'000, 1'365'333, 0, {{500, 0, false}}},
      {"negative count", 500, 10'000'000, 1'365'333, -2, {{500, 0, false}}},
      {"the minimum wins over the count", 1000, 10'000'000, 4'000'000, 8, {{1000, 4'000'000, false}, {4'001'000, 0, false}}},
      {"from an offset past 4 GiB", (int64_t{1} << 32) + 7, 9'000'000, 1, 3,
       {{(int64_t{1} << 32) + 7, 3'000'000, false},
        {(int64_t{1} << 32) + 3'000'007, 3'000'000, false},
        {(int64_t{1} << 32) + 6'000'007, 0, false}}},
      {"a minimum of 0 counts as 1", 0, 2, 0, 5, {{0, 1, false}, {1, 0, false}}},
      {"nothing left", 700, 0, 1, 3, {{700, 0, false}}},
      {"a negative length", 700, -5, 1, 3, {{700, 0, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wXfer::SplitRemainingContent(c.offset, c.length, c.minimum, c.count), c.slices) << c.name;
  }
}

// A parallel job whose slice requests are only recorded.
class ProbeParallelJob : public wXfer::ParallelDownloadJob {
 public:
  using ParallelDownloadJob::ParallelDownloadJob;
  void CreateSliceRequest(int64_t offset) override { requested.push_back(offset); }
  std::vector<int64_t> requested;
};

// An item in a given state with what it has received, and a parallel job for it whose main request
// starts at `main_offset`; the test thread is the main runner, on the manual clock.
class JobBench {
 public:
  JobBench(int32_t public_state, int64_t total, int64_t received, const std::vector<ReceivedSlice>& slices,
           int64_t main_offset) {
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    wXfer::DownloadItemRestoreInfo restore;
    restore.guid = L"{parallel}";
    restore.public_state = public_state;
    restore.total_bytes = total;
    restore.received_bytes = received;
    restore.received_slices = slices;
    item_ = std::make_unique<wXfer::DownloadItemImpl>(&delegate_, restore);
    auto save_info = std::make_shared<wXfer::DownloadSaveInfo>(Vek::CStringT<wchar_t>(L"/tmp/wnet-never-written"));
    wXfer::DownloadCreateInfo info(Vek::Time::Now(), save_info);
    info.save_info_offset = main_offset;
    info.total_bytes = total - main_offset;
    job_ = std::make_unique<ProbeParallelJob>(item_.get(), [this](bool user) { cancels_.push_back(user); }, info);
  }
  ~JobBench() {
    job_.reset();
    item_.reset();
  }

  // What the file reports: received bytes, speed and slices.
  void Report(int64_t received, int64_t speed, const std::vector<ReceivedSlice>& slices) {
    item_->DestinationUpdate(received, speed, slices);
  }
  // The file's initialisation succeeded (or failed with `reason`).
  void FileInitialized(wXfer::DownloadInterruptReason reason = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) {
    job_->OnDownloadFileInitialized([this](wXfer::DownloadInterruptReason r, int64_t) { results_.push_back(r); },
                                    reason, 0);
  }
  // Moves the platform clock and lets the main runner run what became due.
  void Advance(int64_t ms) {
    Vek::clock::Advance(ms * 1000);
    runners_.RunFor(std::chrono::milliseconds(30));
  }

  ProbeParallelJob& job() { return *job_; }
  const std::vector<bool>& cancels() const { return cancels_; }
  const std::vector<wXfer::DownloadInterruptReason>& results() const { return results_; }

 private:
  RunnerScope runners_;
  wXfer::DownloadItemImplDelegate delegate_;
  std::unique_ptr<wXfer::DownloadItemImpl> item_;
  std::unique_ptr<ProbeParallelJob> job_;
  std::vector<bool> cancels_;
  std::vector<wXfer::DownloadInterruptReason> results_;
};

struct GateCase {
  const char* name;
  int32_t public_state;
  int64_t total;
  int64_t received;
  int64_t speed;                              // bytes per second the file reports
  std::vector<ReceivedSlice> slices_at_start;  // the item's slices when the job is made
  std::vector<ReceivedSlice> slices;           // and when the slices are decided
  int64_t main_offset;
  bool launched;
  std::vector<int64_t> requested;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ParallelGates : public ::testing::TestWithParam<GateCase> {
 protected:
  void TearDown() override { platform::settings::ClearOverrides(); }
};

// Three seconds of the platform clock after the file's initialisation, and not one microsecond
// earlier, the job decides once.
TEST_P(ParallelGates, DecidedOnceWhenTheBuildDelayHasPassed) {
  const GateCase& c = GetParam();
  JobBench bench(c.public_state, c.total, c.received, c.slices_at_start, c.main_offset);
  bench.Report(c.received, c.speed, c.slices);
  bench.FileInitialized();
  ASSERT_EQ(bench.results(), std::vector<wXfer::DownloadInterruptReason>{wXfer::DOWNLOAD_INTERRUPT_REASON_NONE});
  EXPECT_TRUE(bench.job().build_pending());
  bench.Advance(2999);
  EXPECT_TRUE(bench.job().requested.empty());
  EXPECT_FALSE(bench.job().slices_launched());
  bench.Advance(1);
  EXPECT_FALSE(bench.job().build_pending());
  EXPECT_EQ(bench.job().slices_launched(), c.launched);
  EXPECT_EQ(bench.job().requested, c.requested);
  // Decided once: no further build follows.
  bench.Advance(10'000);
  EXPECT_EQ(bench.job().requested, c.requested);
  EXPECT_TRUE(bench.job().CanSplitRequests());
}

constexpr int64_t kCeiling = wXfer::kDefaultSpeedCeiling;  // 2 MiB per second
constexpr int64_t kTotal = 100 * kMiB;
constexpr int64_t kThird = kTotal / 3;

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelGates,
    ::testing::Values(
        GateCase{"slow_and_long_three_slices", 0, kTotal, kMiB, kMiB, {}, {}, 0, true, {kThird, 2 * kThird}},
        GateCase{"at_the_speed_ceiling_one", 0, kTotal, kMiB, kCeiling, {}, {}, 0, true, {}},
        GateCase{"just_below_the_ceiling_16_s_left", 0, 16 * (kCeiling - 1), 0, kCeiling - 1, {}, {}, 0,
                 true, {16 * (kCeiling - 1) / 3, 2 * (16 * (kCeiling - 1) / 3)}},
        GateCase{"exactly_15_s_left_one", 0, 15 * (kCeiling - 1), 0, kCeiling - 1, {}, {}, 0, true, {}},
        GateCase{"speed_below_2_counts_as_1", 0, 40 * kMiB, 0, 0, {}, {}, 0, true, {40 * kMiB / 3, 2 * (40 * kMiB / 3)}},
        GateCase{"total_unknown", 0, 0, 0, kMiB, {}, {}, 0, true, {}},
        GateCase{"holes_of_a_resumed_download_however_fast",
                 0, kTotal, 20 * kMiB, 100 * kMiB,
                 {{0, 10 * kMiB, false}, {20 * kMiB, 10 * kMiB, false}},
                 {{0, 10 * kMiB, false}, {20 * kMiB, 10 * kMiB, false}},
                 10 * kMiB, true, {30 * kMiB}},
        GateCase{"end_already_received_no_open_tail",
                 0, kTotal, kTotal - 10 * kMiB, kMiB,
                 {{0, 10 * kMiB, false}, {20 * kMiB, kTotal - 20 * kMiB, true}},
                 {{0, 10 * kMiB, false}, {20 * kMiB, kTotal - 20 * kMiB, true}},
                 10 * kMiB, true, {}},
        GateCase{"main_filled_its_hole_the_next_gets_one_too",
                 0, kTotal, 40 * kMiB, kMiB,
                 {{0, 10 * kMiB, false}, {20 * kMiB, 10 * kMiB, false}, {40 * kMiB, 10 * kMiB, false}},
                 {{0, 30 * kMiB, false}, {40 * kMiB, 10 * kMiB, false}},
                 10 * kMiB, true, {30 * kMiB, 50 * kMiB}},
        GateCase{"missing_range_before_the_main_request", 0, kTotal, 0, kMiB, {}, {}, 10 * kMiB, false, {}},
        GateCase{"item_interrupted", 3, kTotal, kMiB, kMiB, {}, {}, 0, false, {}}));

TEST(ParallelJob, TuningComesFromTheSettings) {
  platform::settings::Set(wXfer::kSliceCountSetting, 4);
  platform::settings::Set(wXfer::kMinimumSliceBytesSetting, 1);
  platform::settings::Set(wXfer::kMinimumRemainingSecondsSetting, -1);
  platform::settings::Set(wXfer::kSpeedCeilingSetting, Json::Int64(1) << 40);
  platform::settings::Set(wXfer::kBuildDelaySetting, 250);
  {
    // Fast and nearly done: the defaults would not split; the tuning does, 250 ms after the start.
    JobBench bench(0, 8000, 7000, {}, 0);
    bench.Report(7000, 100 * kMiB, {});
    bench.FileInitialized();
    bench.Advance(249);
    EXPECT_TRUE(bench.job().requested.empty());
    bench.Advance(1);
    EXPECT_EQ(bench.job().requested, (std::vector<int64_t>{2000, 4000, 6000}));
  }
  // A count above the bound is taken as the bound; a negative delay as none.
  platform::settings::Set(wXfer::kSliceCountSetting, 1000);
  platform::settings::Set(wXfer::kBuildDelaySetting, -5);
  {
    JobBench bench(0, 1600, 0, {}, 0);
    bench.Report(0, 1, {});
    bench.FileInitialized();
    bench.Advance(0);
    EXPECT_EQ(bench.job().requested.size(), static_cast<size_t>(wXfer::kMaxSliceCount - 1));
  }
  platform::settings::ClearOverrides();
}

TEST(ParallelJob, PausedWithinTheDelayItWaitsForAResumeAndCancelledItNeverSplits) {
  {
    JobBench bench(0, kTotal, kMiB, {}, 0);
    bench.Report(kMiB, kMiB, {});
    bench.FileInitialized();
    bench.Advance(1000);
    bench.job().Pause();
    EXPECT_TRUE(bench.job().is_paused());
    EXPECT_FALSE(bench.job().build_pending());
    bench.Advance(5000);
    EXPECT_TRUE(bench.job().requested.empty());
    bench.job().Resume(false);  // not a request to go on: nothing scheduled
    EXPECT_FALSE(bench.job().build_pending());
    bench.job().Resume(true);
    bench.Advance(2999);
    EXPECT_TRUE(bench.job().requested.empty());
    bench.Advance(1);
    EXPECT_EQ(bench.job().requested, (std::vector<int64_t>{kThird, 2 * kThird}));
    // Once launched, a pause leaves the slices alone and a resume schedules nothing.
    bench.job().Pause();
    bench.job().Resume(true);
    EXPECT_FALSE(bench.job().build_pending());
  }
  {
    JobBench bench(0, kTotal, kMiB, {}, 0);
    bench.Report(kMiB, kMiB, {});
    bench.FileInitialized();
    bench.job().Cancel(true);
    EXPECT_EQ(bench.cancels(), std::vector<bool>{true});
    EXPECT_FALSE(bench.job().build_pending());
    bench.job().Resume(true);  // scheduled again, but a cancelled job decides nothing
    bench.Advance(4000);
    EXPECT_TRUE(bench.job().requested.empty());
    EXPECT_FALSE(bench.job().slices_launched());
  }
  {
    // A failed initialisation reaches the item and schedules nothing.
    JobBench bench(0, kTotal, kMiB, {}, 0);
    bench.FileInitialized(wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED);
    EXPECT_EQ(bench.results(), std::vector<wXfer::DownloadInterruptReason>{wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED});
    EXPECT_FALSE(bench.job().build_pending());
  }
}

TEST(ParallelJob, CancellingAtTheMainOffsetStopsTheMainRequestOnly) {
  JobBench bench(0, kTotal, 0, {}, 4096);
  bench.job().CancelRequestAtOffset(8192);  // no worker there: nothing
  EXPECT_TRUE(bench.cancels().empty());
  bench.job().CancelRequestAtOffset(4096);
  EXPECT_EQ(bench.cancels(), std::vector<bool>{false});
  EXPECT_EQ(bench.job().main_offset(), 4096);
  EXPECT_EQ(bench.job().main_length(), kTotal - 4096);
}

}  // namespace
}  // namespace wxfer_test
