// Download jobs and their helpers: when a download could be split, the job's start, cancel and
// extra streams, the destination factory, the copy of request options, and the slice arithmetic.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download_test_util.h"
#include "settings/settings.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_job.h"
#include "wNet/filexfer/download/download_slices.h"

namespace wxfer_test {
namespace {

using wXfer::DownloadCreateInfo;
using wXfer::ReceivedSlice;

// One row of the parallel table: the response and item state that go in, and in `parallelizable`
// the answer expected from them. Rows without an explicit range carry -1 in `range_from`, since 0
// is itself a valid start.
struct ParallelCase {
  const char* name;
  const char* etag;
  const char* last_modified;
  int64_t total;
  const char* method;
  int32_t range_support;
  int64_t range_from;
  bool has_slices;
  // Ends up in the create info's `save_info_offset`, not in the `offset` of the save info.
  int64_t offset;
  bool parallelizable;
};

// gtest finds this overload through the argument's namespace and prints the row's name instead of
// a dump of its bytes.
void PrintTo(const ParallelCase& c, std::ostream* os) { *os << c.name; }

class ParallelChoice : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelChoice, NeedsValidatorsSizeAndAPlainGet) {
  const ParallelCase& c = GetParam();
  wXfer::DownloadItemRestoreInfo restore;
  restore.guid = L"{p}";
  // Slices and byte count must agree: one slice of 1000 bytes from 0, so 1000 received. Rows
  // without slices leave the item as a fresh download.
  if (c.has_slices) {
    restore.received_slices = {{0, 1000, false}};
    restore.received_bytes = 1000;
  }
  wXfer::DownloadItemImplDelegate delegate;
  wXfer::DownloadItemImpl item(&delegate, restore);
  auto save_info = std::make_shared<wXfer::DownloadSaveInfo>(Vek::CStringT<wchar_t>(L"/tmp/x"));
  save_info->range_from = c.range_from;
  DownloadCreateInfo info(Vek::Time::Now(), save_info);
  info.etag = c.etag;
  info.last_modified = c.last_modified;
  info.total_bytes = c.total;
  info.method = c.method;
  info.range_support = c.range_support;
  info.save_info_offset = c.offset;
  EXPECT_EQ(wXfer::CanDownloadInParallel(info, &item), c.parallelizable);
  // Until the parallel job exists the plain job answers the question.
  std::unique_ptr<wXfer::DownloadJob> job = wXfer::MakeJob(&item, {}, info);
  // Asked through the job, the answer has to match the free function for the same info and item.
  EXPECT_EQ(job->CanSplitRequests(), c.parallelizable);
  job->Cancel(true);  // without a cancel-request callback: nothing
}

// Taken from the production constant so that the rows sit exactly on the limit. The limit is
// inclusive: `kBig` qualifies and `kBig - 1` does not.
constexpr int64_t kBig = wXfer::kParallelMinimumTotalBytes;

// Existing slices lift the size limit: 5000 bytes split when slices come with offset 1000, but not
// with offset 0. Either validator will do, as the first row has just an etag and the slice row
// just a modification date. Most refusing rows differ from the first in a single field, so a
// failure points at one condition.
INSTANTIATE_TEST_SUITE_P(
    Table, ParallelChoice,
    ::testing::Values(ParallelCase{"fifty_mib_with_etag", "\"e\"", "", kBig, "GET", 1, -1, false, 0, true},
                      ParallelCase{"one_byte_less", "\"e\"", "", kBig - 1, "GET", 1, -1, false, 0, false},
                      ParallelCase{"small_with_slices", "", "Mon", 5000, "GET", 1, -1, true, 1000, true},
                      ParallelCase{"slices_without_offset", "", "Mon", 5000, "GET", 1, -1, true, 0, false},
                      ParallelCase{"no_validator", "", "", kBig, "GET", 1, -1, false, 0, false},
                      ParallelCase{"no_total", "\"e\"", "", 0, "GET", 1, -1, false, 0, false},
                      ParallelCase{"post", "\"e\"", "", kBig, "POST", 1, -1, false, 0, false},
                      ParallelCase{"range_support_unknown", "\"e\"", "", kBig, "GET", 2, -1, false, 0, false},
                      ParallelCase{"explicit_range", "\"e\"", "", kBig, "GET", 0, 0, false, 0, false}));

// Opens `AddInputStream` to the test and records the offsets at which the job asks for a request
// to be cancelled, so no real request is needed.
class ProbeJob : public wXfer::DownloadJobImpl {
 public:
  using DownloadJobImpl::AddInputStream;
  using DownloadJobImpl::DownloadJobImpl;
  void CancelRequestAtOffset(int64_t offset) override { cancelled.push_back(offset); }
  std::vector<int64_t> cancelled;
};

TEST(DownloadJob, WithoutAFileNothingStartsAndExtraStreamsAreRefused) {
  wXfer::DownloadItemRestoreInfo restore;
  restore.guid = L"{j}";
  wXfer::DownloadItemImplDelegate delegate;
  wXfer::DownloadItemImpl item(&delegate, restore);
  std::vector<bool> cancels;
  // The callback writes to `cancels` by reference, so the vector is declared before the job and
  // outlives it.
  ProbeJob job(&item, [&](bool user_cancel) { cancels.push_back(user_cancel); }, false);
  bool called = false;
  job.Start(nullptr, [&](wXfer::DownloadInterruptReason, int64_t) { called = true; }, {});
  EXPECT_FALSE(called);
  EXPECT_FALSE(job.AddInputStream(nullptr, 4096));
  // Refusing a stream also cancels the request behind it, identified by the offset the stream was
  // offered at.
  EXPECT_EQ(job.cancelled, std::vector<int64_t>{4096});
  job.Pause();
  EXPECT_TRUE(job.is_paused());
  job.Resume(false);
  EXPECT_FALSE(job.is_paused());
  job.Cancel(true);
  // Comparing the whole vector checks two things: the user flag is passed on unchanged, and the
  // callback ran exactly once, the refused stream above not having triggered it.
  EXPECT_EQ(cancels, std::vector<bool>{true});
}

TEST(DownloadFileFactory, AStreamHookGetsNoFileDestination) {
  wXfer::DownloadFileFactory factory;
  RecordingDestination destination;
  auto save_info = std::make_shared<wXfer::DownloadSaveInfo>(Vek::CStringT<wchar_t>(L"/tmp/wnet-never-written"));
  auto file = factory.Create(save_info, Vek::FilePath(), nullptr, 1, L"{f}", &destination, "{f}@main");
  ASSERT_NE(file, nullptr);
  EXPECT_NE(dynamic_cast<wXfer::DownloadFileImpl*>(file.get()), nullptr);
  file->Detach();
  file.reset();
  // The next call repeats the arguments of the first, so the hook alone accounts for the null
  // result. Callers must expect null from the factory here, and for a null save info too.
  save_info->stream_hook = [](const char*, uint32_t, int64_t, int32_t) {};
  EXPECT_EQ(factory.Create(save_info, Vek::FilePath(), nullptr, 1, L"{f}", &destination, "{f}@main"), nullptr);
  EXPECT_EQ(factory.Create(nullptr, Vek::FilePath(), nullptr, 1, L"{f}", &destination, "{f}@main"), nullptr);
}

TEST(CopyDownloadParameters, TakesEveryRequestOptionButTheIdentity) {
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> source(
      new wXfer::DownloadUrlParameters("http://127.0.0.1/a", L"/tmp/a.bin"));
  source->etag = "\"e\"";
  source->last_modified = "Mon";
  source->use_if_range = false;
  source->method = "GET";
  source->max_speed = 1000;
  source->need_file_sha256 = 1;
  source->download_kind = 3;
  source->request_category = 1;
  source->raw_headers.push_back(L"X-A: b");
  source->encrypt_options.alg = Vek::EncryptAlg_V2;
  source->encrypt_options.key_a = "ka";
  source->save_info()->offset = 77;
  source->save_info()->legacy_mode = true;
  source->save_info()->use_mime_extension = true;
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> target(
      new wXfer::DownloadUrlParameters("http://127.0.0.1/b", L"/tmp/b.bin"));
  // Gives the target a context the source lacks, to show that the copy overwrites with an empty
  // value instead of merging.
  target->request_context.emplace();
  // Saved before the copy, since afterwards there would be nothing to compare the target's guid
  // with.
  const Vek::CStringT<wchar_t> own_guid = target->guid();
  wXfer::CopyDownloadParameters(target.get(), source.get());
  EXPECT_EQ(target->url, "http://127.0.0.1/b");
  EXPECT_EQ(Vek::WideToUtf8(target->guid().view()), Vek::WideToUtf8(own_guid.view()));
  EXPECT_EQ(target->etag, "\"e\"");
  EXPECT_EQ(target->last_modified, "Mon");
  EXPECT_FALSE(target->use_if_range);
  EXPECT_EQ(target->max_speed, 1000);
  EXPECT_EQ(target->need_file_sha256, 1);
  EXPECT_EQ(target->download_kind, std::optional<int32_t>(3));
  EXPECT_EQ(target->request_category, 1);
  EXPECT_EQ(target->raw_headers.size(), 1u);
  EXPECT_EQ(target->encrypt_options.alg, Vek::EncryptAlg_V2);
  EXPECT_FALSE(target->request_context.has_value());  // the source has none
  // The path does follow the source, unlike the url and the guid: the target loses its own
  // /tmp/b.bin. A caller who wants a separate file has to set the path after copying.
  EXPECT_EQ(target->save_info()->file_path.value(), "/tmp/a.bin");
  EXPECT_EQ(target->save_info()->offset, 77);
  EXPECT_TRUE(target->save_info()->legacy_mode);
  EXPECT_FALSE(target->save_info()->use_mime_extension);  // not taken
}

// A missing range of length 0 is open-ended. The function gets no total size, so the list ends
// with such a range: with 50 bytes received at 100, the gap is 100 bytes from 0, then everything
// from 150.
TEST(DownloadSlices, MissingRanges) {
  struct Case {
    std::vector<ReceivedSlice> received;
    std::vector<ReceivedSlice> missing;
  };
  const Case cases[] = {
      {{}, {{0, 0, false}}},
      {{{0, 100, false}}, {{100, 0, false}}},
      {{{100, 50, false}}, {{0, 100, false}, {150, 0, false}}},
      {{{0, 100, false}, {300, 50, false}}, {{100, 200, false}, {350, 0, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(wXfer::ComputeSlicesToFetch(c.received), c.missing);
}

// The vector is changed in place and the return value is the index of the slice now holding the
// added bytes. Adding 50 at 100 extends {0, 100} to {0, 150}, index 0; adding 10 at 200 leaves a
// gap, so a new slice goes in at index 1. In the last row the grown slice keeps its `true` flag
// although the added one has `false`.
TEST(DownloadSlices, JoiningAWrittenRange) {
  struct Case {
    std::vector<ReceivedSlice> sorted;
    ReceivedSlice added;
    std::vector<ReceivedSlice> after;
    int32_t index;
  };
  const Case cases[] = {
      {{{0, 100, false}}, {100, 50, false}, {{0, 150, false}}, 0},
      {{{0, 100, false}}, {200, 10, false}, {{0, 100, false}, {200, 10, false}}, 1},
      {{{200, 10, false}}, {190, 10, false}, {{190, 10, false}, {200, 10, false}}, 0},  // never joins a follower
      {{{0, 100, true}}, {100, 5, false}, {{0, 105, true}}, 0},
  };
  for (const Case& c : cases) {
    // The merge modifies its argument and the table is const, so each case works on a copy.
    std::vector<ReceivedSlice> sorted = c.sorted;
    EXPECT_EQ(wXfer::MergeReceivedSlice(c.added, sorted), c.index);
    EXPECT_EQ(sorted, c.after);
  }
}

// The match is exact and case-sensitive: "TRUE", "1" and an empty string all leave the toggle off.
TEST(DownloadSlices, ParallelToggleIsOnOnlyForTrue) {
  for (const char* text : {"true", "TRUE", "1", ""}) {
    platform::settings::Set("toggle.web.EnableParallelDownload", text);
    EXPECT_EQ(wXfer::ParallelDownloadToggleOn(), std::string(text) == "true") << text;
  }
  // Drops the override left by the loop, so the last check sees the default, which is off, and
  // later tests don't inherit the setting.
  platform::settings::ClearOverrides();
  EXPECT_FALSE(wXfer::ParallelDownloadToggleOn());
}

}  // namespace
}  // namespace wxfer_test
