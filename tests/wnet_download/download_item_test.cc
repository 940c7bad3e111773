// The download item with a real download file in a scratch folder, fed through a stream handle as a
// request feeds it, with a test delegate in place of the in-progress manager: the road to a
// complete file, the digest check before the final name, failed initialisation, the stall watchdog
// on the platform clock, interruption and (automatic) resumption, pause, cancel, removal and a
// full disk.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "download_test_util.h"
#include "veklib/event_log.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download_stream_handle.h"

namespace wxfer_test {
namespace {

using wXfer::DownloadCreateInfo;
using wXfer::DownloadInterruptReason;
using wXfer::DownloadItemImpl;
using wXfer::DownloadPublicState;
using wXfer::DownloadUrlParameters;
using wXfer::ItemInternalState;

// Deliver cuts at this size. The 700 KiB body of the full-disk test goes in as five full pieces
// and one of 61440 bytes.
constexpr uint32_t kPiece = 131072;

// The in-progress manager's part, recorded.
class TestDelegate : public wXfer::DownloadItemImplDelegate {
 public:
  // Answers inside the call, with no trip through a runner. The requested path wins over the
  // item's own target.
  void DetermineDownloadTarget(DownloadItemImpl* item, TargetCallback callback) override {
    wXfer::DownloadTargetInfo info;
    info.target_path = item->GetRequestedPath().empty() ? item->GetTargetPath() : item->GetRequestedPath();
    // A current path that is already set stays the intermediate path, so a resumed download goes
    // on in the same partial. The first time, "out.bin" gives "out.bin.crdownload".
    info.intermediate_path = item->GetCurrentPath().empty()
                                 ? Vek::FilePath(info.target_path.value() + ".crdownload")
                                 : item->GetCurrentPath();
    info.reason = target_reason;
    callback(info);
  }
  // Records the request and starts nothing. A test plays the server's next answer itself by
  // calling StartWith.
  void ResumeAfterInterrupt(xqv::ref_auto_ptr<DownloadUrlParameters> params,
                            std::shared_ptr<ns_event_log::EventLogWithSource>) override {
    ++resumes;
    resumed_params = params;
  }
  void DownloadRemoved(DownloadItemImpl*) override { order.push_back("removed"); }
  void OnItemInterrupted(DownloadItemImpl*) override { ++interrupted; }

  // Must be set before the item starts, since it is handed over with the target answer.
  DownloadInterruptReason target_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
  int resumes = 0;
  int interrupted = 0;
  xqv::ref_auto_ptr<DownloadUrlParameters> resumed_params;
  // Also written by CountingObserver when its order pointer is set to it, which puts the calls of
  // both into one sequence.
  std::vector<std::string> order;
};

class CountingObserver : public wXfer::DownloadItem::Observer {
 public:
  void OnDownloadUpdated(wXfer::DownloadItem* item) override {
    ++updates;
    // Notifies again from inside a notification, to show whether the item stops the recursion.
    if (renotify) item->NotifyObservers();
  }
  void OnItemRemoved(wXfer::DownloadItem*) override {
    if (order != nullptr) order->push_back("observer");
  }
  int updates = 0;
  bool renotify = false;
  // Not owned; null leaves removals unrecorded.
  std::vector<std::string>* order = nullptr;
};

// One download: parameters, an item, and for each start a new stream handle and download file.
class ItemHarness {
 public:
  // Creates no item yet, so a test can still change params(), the MIME type or the delegate's
  // answer before StartNew.
  explicit ItemHarness(const std::string& target, const std::string& etag = "\"v1\"")
      : params_(new DownloadUrlParameters("http://127.0.0.1/resource", Vek::CStringT<wchar_t>())),
        etag_(etag),
        log_(std::make_shared<ns_event_log::EventLogWithSource>(wXfer::kDownloadEventSourceType)) {
    params_->save_info()->file_path = Vek::FilePath(target);
    params_->id = L"{item}";
    ns_event_log::EventLog::Get()->SetCapturing(true);
  }
  ~ItemHarness() {
    if (item_ != nullptr) {
      item_->RemoveObserver(&observer_);
      // The item goes before the drain below, so file work queued by its destruction is finished
      // before the harness's members are destroyed.
      item_.reset();
    }
    DrainFileRunner();
    ns_event_log::EventLog::Get()->ResetCapturing();
  }

  // total_bytes is the length of this one response. After a resume at 50000 of 400000 it is
  // 350000, not the size of the resource.
  DownloadCreateInfo MakeCreateInfo(int64_t total_bytes,
                                    DownloadInterruptReason result = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) {
    DownloadCreateInfo info(Vek::Time::Now(), params_->save_info());
    info.guid = params_->guid();
    info.url_chain = {params_->url};
    info.total_bytes = total_bytes;
    // Read when the info is built, so the info for a resumption must be made after the item has
    // stored its new offset in save_info.
    info.save_info_offset = params_->save_info()->offset;
    info.etag = etag_;
    info.mime_type = mime_type_;
    info.result = result;
    info.range_support = wXfer::kRangeSupportYes;
    info.download_parameters = params_;
    return info;
  }

  // Takes effect with the next MakeCreateInfo, so it is called before StartNew.
  void SetMimeType(const std::string& mime) { mime_type_ = mime; }

  // A new item started by its first response.
  void StartNew(int64_t total_bytes) {
    const DownloadCreateInfo info = MakeCreateInfo(total_bytes);
    item_ = std::make_unique<DownloadItemImpl>(&delegate_, 7, info);
    item_->SetEventLogSource(log_);
    // Added before the start, so the counts in the tests include the first notification.
    item_->AddObserver(&observer_);
    StartWith(info);
  }

  // The item's next response (a resumption), with a new file.
  void StartWith(const DownloadCreateInfo& info, bool with_file = true) {
    // Replaces the previous handle: from here on Deliver and Complete speak for the newest request
    // only.
    handle_ = std::make_shared<wXfer::DownloadStreamHandle>(info.guid);
    std::unique_ptr<wXfer::DownloadFile> file;
    if (with_file) {
      file = factory_.Create(info.save_info, Vek::FilePath(),
                             std::make_shared<wXfer::StreamHandleInputStream>(info.guid, handle_), 7, info.guid,
                             item_->GetDestinationObserver(), item_->GetMainTaskKey());
    }
    // The vector collects the cancel calls of all starts in order, so a test can see whether an
    // old or a late request was ended and with which flag.
    item_->Start(std::move(file), [this](bool user_cancel) { cancels_.push_back(user_cancel); }, info);
  }

  void Deliver(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t n = std::min<size_t>(kPiece, bytes.size() - at);
      handle_->OnDataArrived(bytes.data() + at, static_cast<uint32_t>(n));
    }
  }
  void Complete(int status) { handle_->Complete(status); }

  bool WaitFor(ItemInternalState state) {
    // Compares with the exact state, so it suits states in which the item comes to rest.
    return runners_.RunUntil([&] { return item_->internal_state() == state; });
  }

  // Waits until every task queued on the file runner so far has run.
  void DrainFileRunner() {
    // The marker task is queued behind the earlier ones, so once it has run they have run too.
    std::atomic<bool> done{false};
    auto task = vorltask::CreateVorlTask(vorltask::TaskAttr{}, [&] { done = true; });
    // If the runner no longer takes tasks, there is nothing to wait for and the wait is skipped.
    if (vorltask::GetQXTManager()->PostTask(vorltask::kXferDownloadTaskRunner, task)) {
      runners_.RunUntil([&] { return done.load(); });
    }
    // Gives answers that the drained tasks sent to the main runner a moment to be handled.
    runners_.RunFor(std::chrono::milliseconds(5));
  }

  // The event types this download's source wrote, in order.
  std::vector<int32_t> EventTypes() const {
    std::vector<int32_t> types;
    for (const ns_event_log::EventLogEntry& entry : ns_event_log::EventLog::Get()->Snapshot()) {
      // Filters by this download's own source, so entries written for others do not disturb the
      // exact comparison.
      if (entry.source == log_->GetSource()) types.push_back(entry.type);
    }
    return types;
  }

  DownloadItemImpl* item() { return item_.get(); }
  // Leaves item_ null, which the destructor checks for. Tests use it to see what stays on disk
  // after the item is gone.
  void DestroyItem() { item_.reset(); }
  TestDelegate& delegate() { return delegate_; }
  CountingObserver& observer() { return observer_; }
  RunnerScope& runners() { return runners_; }
  DownloadUrlParameters* params() { return params_.get(); }
  const std::vector<bool>& cancels() const { return cancels_; }

 private:
  // Members are destroyed in reverse order, so the runners go last, and the delegate and observer,
  // which the item knows by plain pointer, outlive item_.
  RunnerScope runners_;
  TestDelegate delegate_;
  CountingObserver observer_;
  xqv::ref_auto_ptr<DownloadUrlParameters> params_;
  std::string etag_;
  std::string mime_type_ = "application/octet-stream";
  std::shared_ptr<ns_event_log::EventLogWithSource> log_;
  wXfer::DownloadFileFactory factory_;
  std::shared_ptr<wXfer::DownloadStreamHandle> handle_;
  std::unique_ptr<DownloadItemImpl> item_;
  std::vector<bool> cancels_;
};

TEST(DownloadItem, ReachesACompleteFileUnderItsFinalName) {
  wnet_test::TestFolder folder;
  // An older file under the final name, which the finished download has to replace.
  ASSERT_TRUE(WriteBytes(folder.File("out.bin"), "old target"));
  ItemHarness h(folder.File("out.bin"));
  const std::string body = Payload(300000);
  h.StartNew(static_cast<int64_t>(body.size()));
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  // Until the final rename the data is under the partial name.
  EXPECT_EQ(h.item()->GetCurrentPath().value(), folder.File("out.bin.crdownload"));
  h.Deliver(body);
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::COMPLETE));
  EXPECT_EQ(h.item()->GetState(), DownloadPublicState::COMPLETE);
  EXPECT_EQ(h.item()->GetCurrentPath().value(), folder.File("out.bin"));
  EXPECT_EQ(h.item()->GetReceivedSize(), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(h.item()->IsAllDataWritten());
  // The disk is checked only after the file runner has finished its queue.
  h.DrainFileRunner();
  EXPECT_TRUE(ReadWholeFile(folder.File("out.bin")) == body);
  EXPECT_FALSE(Exists(folder.File("out.bin.crdownload")));
  // The log must match this list exactly, so a repeated or additional event fails the test too.
  EXPECT_EQ(h.EventTypes(), (std::vector<int32_t>{wXfer::kEventItemStarted, wXfer::kEventFileInitialized,
                                                  wXfer::kEventDataComplete, wXfer::kEventFinalRename,
                                                  wXfer::kEventFileReleased, wXfer::kEventDownloadCompleted}));
  // Only a lower bound, since the number of progress reports depends on timing.
  EXPECT_GE(h.observer().updates, 2);
}

enum class Announce { kRight, kWrong, kNone };

struct DigestCase {
  const char* name;
  Announce announce;
  bool complete;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestCheck : public ::testing::TestWithParam<DigestCase> {};

// With the digest asked for, the file takes its final name only when it matches the server's.
TEST_P(DigestCheck, ComparesBeforeTheFinalName) {
  const DigestCase& c = GetParam();
  wnet_test::TestFolder folder;
  ASSERT_TRUE(WriteBytes(folder.File("out.bin"), "old target"));
  ItemHarness h(folder.File("out.bin"));
  // Set before the item starts, because the digest check is asked for through the download
  // parameters.
  h.params()->need_file_sha256 = 1;
  const std::string body = Payload(200000);
  h.StartNew(static_cast<int64_t>(body.size()));
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  auto record = std::make_shared<wXfer::DownloadResponseEntity>();
  if (c.announce != Announce::kNone) {
    record->SetFileSha256Info(std::make_shared<wXfer::FileSha256Info>());
    // The wrong value is a well-formed digest of other bytes, so only the comparison can reject it
    // and not its format.
    const std::string announced = c.announce == Announce::kRight ? HexSha256(body) : HexSha256("other");
    // Upper case as a server may send it.
    std::string upper = announced;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The announced digest is upper case and HexSha256 gives lower case, so the item's comparison
    // must ignore case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    record->sha256_info->expected_sha256 = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(upper));
  }
  // Handed over before any data is delivered, so it is there when the digest is checked. In the
  // kNone case the record has no digest, and the item treats that as a mismatch.
  h.item()->SetResponseRecord(record);
  h.Deliver(body);
  h.Complete(wXfer::kNetworkRequestOk);
  if (c.complete) {
    ASSERT_TRUE(h.WaitFor(ItemInternalState::COMPLETE));
    EXPECT_EQ(Vek::WideToUtf8(h.item()->GetFileSha256().view()), HexSha256(body));
    h.DrainFileRunner();
    EXPECT_TRUE(ReadWholeFile(folder.File("out.bin")) == body);
    return;
  }
  // A mismatch restarts the download from byte 0 by itself; the target stays as it was.
  ASSERT_TRUE(h.runners().RunUntil([&] { return h.delegate().resumes == 1; }));
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH);
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::RESUMING);
  // None of the received bytes are trusted after a mismatch: the count and the next offset go back
  // to 0 and the partial is deleted.
  EXPECT_EQ(h.item()->GetReceivedSize(), 0);
  EXPECT_EQ(h.params()->save_info()->offset, 0);
  h.DrainFileRunner();
  EXPECT_EQ(ReadWholeFile(folder.File("out.bin")), "old target");
  EXPECT_FALSE(Exists(folder.File("out.bin.crdownload")));
}

INSTANTIATE_TEST_SUITE_P(Table, DigestCheck,
                         ::testing::Values(DigestCase{"right", Announce::kRight, true},
                                           DigestCase{"wrong", Announce::kWrong, false},
                                           DigestCase{"none", Announce::kNone, false}));

// A file that cannot be set up ends the download with its reason (it does not wait forever).
TEST(DownloadItem, AFileThatCannotBeSetUpInterruptsTheDownload) {
  wnet_test::TestFolder folder;
  ASSERT_EQ(::mkdir(folder.File("out.bin.crdownload").c_str(), 0700), 0);  // the partial's name is taken
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(1000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
  EXPECT_EQ(h.item()->GetState(), DownloadPublicState::INTERRUPTED);
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED);
  EXPECT_EQ(h.item()->GetErrorCode(), DownloadItemImpl::kErrorFileSetup);
  // The failure is told to the observer exactly once.
  EXPECT_EQ(h.observer().updates, 1);
  EXPECT_EQ(h.delegate().resumes, 0);  // access denied waits for a caller
  EXPECT_TRUE(Exists(folder.File("out.bin.crdownload")));  // what was there stays
}

// The stall watchdog counts the file's progress reports from initialisation, also when no byte
// ever comes; a stall keeps the bytes on disk for a later resume.
TEST(DownloadItem, AStallOnThePlatformClockKeepsTheReceivedBytes) {
  Vek::clock::UseManualClock(1'700'000'000'000'000);
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(1 << 20);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  const std::string first = Payload(1000);
  h.Deliver(first);
  // Allows a few passes beyond the limit, since a report that brings the 1000 new bytes starts the
  // count again. The loop normally ends when the item is interrupted.
  for (int i = 0; i <= DownloadItemImpl::kStallUpdates + 1 &&
                  h.item()->internal_state() != ItemInternalState::INTERRUPTED;
       ++i) {
    const int seen = h.observer().updates;
    // Moves one period at a time, so each pass accounts for one report. A single large jump would
    // not show how many reports the watchdog needs.
    Vek::clock::Advance(wXfer::DownloadFileImpl::kUpdatePeriodMs * 1000);
    ASSERT_TRUE(h.runners().RunUntil([&] {
      // The second condition lets the last pass end even when the wait sees the interruption
      // first.
      return h.observer().updates > seen || h.item()->internal_state() == ItemInternalState::INTERRUPTED;
    })) << i;
    // The timer's next run is due a period after this run ended: let it end before the clock moves.
    h.DrainFileRunner();
  }
  ASSERT_EQ(h.item()->internal_state(), ItemInternalState::INTERRUPTED);
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT);
  EXPECT_EQ(h.item()->GetErrorCode(), DownloadItemImpl::kErrorStalled);
  EXPECT_EQ(h.item()->GetReceivedSize(), 1000);
  EXPECT_EQ(h.delegate().resumes, 0);  // a stall waits for a caller
  h.DrainFileRunner();
  EXPECT_TRUE(ReadWholeFile(folder.File("out.bin.crdownload")) == first);
}

TEST(DownloadItem, StallCountingResetsOnNewBytesAndForgetsAnUnknowableTotal) {
  Vek::clock::UseManualClock(1'700'000'000'000'000);  // the file's own reports stay out of the way
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(500);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  DownloadItemImpl* item = h.item();
  // The test calls the item directly in the file's place, so the number of reports is exact.
  item->DestinationUpdate(50, 0, {});  // new bytes: counting starts from 0
  // One report short of the limit, so the item must still be running after the loop.
  for (int i = 0; i < DownloadItemImpl::kStallUpdates - 1; ++i) item->DestinationUpdate(50, 0, {});
  EXPECT_EQ(item->internal_state(), ItemInternalState::IN_PROGRESS);
  item->DestinationUpdate(100, 0, {});  // a new byte: counting starts again
  for (int i = 0; i < DownloadItemImpl::kStallUpdates - 1; ++i) item->DestinationUpdate(100, 0, {});
  EXPECT_EQ(item->internal_state(), ItemInternalState::IN_PROGRESS);
  item->DestinationUpdate(600, 0, {});  // more than the announced total
  // 600 received bytes exceed the announced 500, so the total falls back to 0, which means
  // unknown.
  EXPECT_EQ(item->GetTotalSize(), 0);
  // The report above brought new bytes and set the count to 0, so it takes the full kStallUpdates
  // equal reports to interrupt the item.
  for (int i = 0; i < DownloadItemImpl::kStallUpdates; ++i) item->DestinationUpdate(600, 0, {});
  EXPECT_EQ(item->internal_state(), ItemInternalState::INTERRUPTED);
  EXPECT_EQ(item->GetReceivedSize(), 600);
}

// Three interruptions that may continue by themselves resume at once; the fourth waits for a
// caller, whose resume brings the download to a byte-identical end.
TEST(DownloadItem, ResumesByItselfThreeTimesThenWaitsForACaller) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  const std::string resource = Payload(400000, 5);
  const int64_t total = static_cast<int64_t>(resource.size());
  h.StartNew(total);
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS)) << round;
    const int64_t offset = h.params()->save_info()->offset;
    // Each round delivers 50000 bytes from the current offset: 0, 50000, 100000 and 150000. The
    // four rounds leave 200000 bytes stored.
    h.Deliver(resource.substr(static_cast<size_t>(offset), 50000));
    h.Complete(wXfer::kNetworkRequestOk);  // short of the announced length
    if (round < 4) {
      ASSERT_TRUE(h.runners().RunUntil([&] { return h.delegate().resumes == round; })) << round;
      EXPECT_EQ(h.item()->GetAutomaticResumes(), round);
      EXPECT_EQ(h.params()->save_info()->offset, offset + 50000);  // continues where it stopped
      // Only the missing part is announced, which is 350000 after the first round. The short
      // delivery then counts as a length mismatch again.
      h.StartWith(h.MakeCreateInfo(total - h.params()->save_info()->offset));
    }
  }
  ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH);
  EXPECT_EQ(h.delegate().resumes, 3);
  EXPECT_EQ(h.item()->GetReceivedSize(), 200000);
  // True marks a resume asked for by the user. It goes through although the automatic ones are
  // used up, and it sets their count back to 0.
  h.item()->Resume(true, h.params());
  EXPECT_EQ(h.delegate().resumes, 4);
  EXPECT_EQ(h.item()->GetAutomaticResumes(), 0);
  EXPECT_EQ(h.params()->save_info()->offset, 200000);
  h.StartWith(h.MakeCreateInfo(total - 200000));
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(resource.substr(200000));
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::COMPLETE));
  h.DrainFileRunner();
  EXPECT_TRUE(ReadWholeFile(folder.File("out.bin")) == resource);
}

// range_from is -1 when the caller gave no range. A file_offset of -1 in the result means that
// writing starts at offset.
struct ResumeCase {
  const char* name;
  const char* etag;
  int64_t received;
  int64_t range_from;
  const char* saved_as;  // the save path the caller's parameters carry
  int64_t offset;        // then asked for
  int64_t file_offset;
  bool if_range;
  const char* save_path;  // the save path after the resume
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeRequest : public ::testing::TestWithParam<ResumeCase> {};

// What the next request asks for after a network failure and a caller's resume.
TEST_P(ResumeRequest, AsksForTheRightRange) {
  const ResumeCase& c = GetParam();
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"), c.etag);
  // Placed in save_info before the start; the item reads it when it works out the resume.
  h.params()->save_info()->range_from = c.range_from;
  h.StartNew(100000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(Payload(static_cast<size_t>(c.received)));
  h.Complete(wXfer::kNetworkRequestNetworkFailed);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED);
  EXPECT_EQ(h.delegate().resumes, 0);  // a network failure waits for a caller
  h.DrainFileRunner();
  EXPECT_EQ(ReadWholeFile(folder.File("out.bin.crdownload")).size(), static_cast<size_t>(c.received));
  // The path is replaced while the item is interrupted, as when a caller comes back with
  // parameters of its own. The partial stays where it is.
  h.params()->save_info()->file_path = Vek::FilePath(folder.File(c.saved_as));
  h.item()->Resume(false, h.params());
  ASSERT_EQ(h.delegate().resumes, 1);
  // A resume with false counts as an automatic one, even though the test asked for it.
  EXPECT_EQ(h.item()->GetAutomaticResumes(), 1);
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::RESUMING);
  EXPECT_EQ(h.params()->save_info()->offset, c.offset);
  EXPECT_EQ(h.params()->save_info()->file_offset, c.file_offset);
  EXPECT_EQ(h.params()->use_if_range, c.if_range);
  EXPECT_EQ(h.params()->save_info()->file_path.value(), folder.File(c.save_path));
  EXPECT_EQ(h.params()->etag, c.etag);
  // The next request carries the item's guid as its id.
  EXPECT_EQ(Vek::WideToUtf8(h.params()->id.view()), Vek::WideToUtf8(h.item()->GetGuid().view()));
}

// Without a validator the request steps back 1024 bytes, so that the overlap can be compared: 5000
// - 1024 = 3976, with writing from 5000. At 1024 stored bytes nothing would be left before the
// overlap, so the download starts over at 0. An explicit range keeps the offset and sends no
// If-Range. The partial suffix is cut only at the end of a name.
INSTANTIATE_TEST_SUITE_P(
    Table, ResumeRequest,
    ::testing::Values(
        ResumeCase{"with_a_validator", "\"v1\"", 5000, -1, "out.bin", 5000, -1, true, "out.bin"},
        ResumeCase{"none_repeats_1024_bytes", "", 5000, -1, "out.bin", 3976, 5000, false, "out.bin"},
        ResumeCase{"none_at_1024_starts_over", "", 1024, -1, "out.bin", 0, -1, true, "out.bin"},
        ResumeCase{"explicit_range_keeps_the_offset", "", 5000, 0, "out.bin", 5000, 5000, false, "out.bin"},
        ResumeCase{"partial_suffix_cut", "\"v1\"", 5000, -1, "out.bin.crdownload", 5000, -1, true, "out.bin"},
        ResumeCase{"suffix_inside_a_name_kept", "\"v1\"", 5000, -1, "a.crdownload.bin", 5000, -1, true,
                   "a.crdownload.bin"}));

TEST(DownloadItem, ResumeCountsFollowTheCaller) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(100000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(Payload(3000));
  h.Complete(wXfer::kNetworkRequestNetworkFailed);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
  h.item()->Resume(false, nullptr);  // nothing without parameters
  EXPECT_EQ(h.delegate().resumes, 0);
  h.item()->Resume(false, h.params());
  EXPECT_EQ(h.delegate().resumes, 1);
  for (int count = 2; count <= 3; ++count) {
    // 3000 of the 100000 bytes are stored, so the next response announces 97000.
    h.StartWith(h.MakeCreateInfo(97000));
    ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
    // Fails again without a single new byte, so the resumes count as following each other
    // directly.
    h.Complete(wXfer::kNetworkRequestNetworkFailed);
    ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
    h.item()->Resume(false, h.params());
    // The count still rises to 3 on the last pass, although that resume is held back and the
    // delegate sees only two.
    EXPECT_EQ(h.item()->GetAutomaticResumes(), count);
  }
  EXPECT_EQ(h.delegate().resumes, 2);  // the third in a row waits
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::INTERRUPTED);
  h.item()->Resume(true, h.params());  // a user's resume starts the count again
  EXPECT_EQ(h.item()->GetAutomaticResumes(), 0);
  EXPECT_EQ(h.delegate().resumes, 3);
}

TEST(DownloadItem, PauseKeepsThePartialAndActsOnce) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(100000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(Payload(4000));
  // Waits for the item to have heard of all 4000 bytes, so that the pause and the later offset
  // work with a known number.
  ASSERT_TRUE(h.runners().RunUntil([&] { return h.item()->GetReceivedSize() == 4000; }));
  const int updates = h.observer().updates;
  h.item()->Pause(false);
  h.item()->Pause(false);
  // Two pauses give one notification: the second finds the item already paused and changes
  // nothing.
  EXPECT_EQ(h.observer().updates, updates + 1);
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::INTERRUPTED);
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE);
  EXPECT_TRUE(h.item()->IsPaused());
  EXPECT_EQ(h.item()->GetBytesPerSecond(), 0);
  // One entry, so the second pause did not cancel the request again.
  EXPECT_EQ(h.cancels(), std::vector<bool>{false});  // the request ends
  EXPECT_EQ(h.delegate().resumes, 0);
  h.DrainFileRunner();
  EXPECT_EQ(ReadWholeFile(folder.File("out.bin.crdownload")).size(), 4000u);
  h.item()->Resume(false, h.params());
  EXPECT_FALSE(h.item()->IsPaused());
  EXPECT_EQ(h.delegate().resumes, 1);
  // The resume clears the pause and goes on after the 4000 stored bytes.
  EXPECT_EQ(h.params()->save_info()->offset, 4000);
}

TEST(DownloadItem, CancelInTargetPendingEndsAtOnceAndRemovesThePartial) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(100000);
  // No main-runner task has been given a chance to run since StartNew, so the file's answer cannot
  // have moved the item on.
  ASSERT_EQ(h.item()->internal_state(), ItemInternalState::TARGET_PENDING);
  h.item()->Cancel(true);
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::CANCELLED);
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
  EXPECT_EQ(h.observer().updates, 1);
  EXPECT_EQ(h.cancels(), std::vector<bool>{false});
  h.DrainFileRunner();
  EXPECT_FALSE(Exists(folder.File("out.bin.crdownload")));
  // Final states ignore pauses and resumes; a new start only ends its own file and request.
  h.item()->Pause(false);
  h.item()->Resume(true, h.params());
  EXPECT_EQ(h.delegate().resumes, 0);
  // Plays a response that arrives after the cancel. The item stays CANCELLED, and the new request
  // gets its own cancel call.
  h.StartWith(h.MakeCreateInfo(100000));
  EXPECT_EQ(h.item()->internal_state(), ItemInternalState::CANCELLED);
  // The first entry comes from Cancel on the first request, the second from the late start, which
  // passes true.
  EXPECT_EQ(h.cancels(), (std::vector<bool>{false, true}));
  h.DrainFileRunner();
  EXPECT_FALSE(Exists(folder.File("out.bin.crdownload")));
}

TEST(DownloadItem, ATargetAnswerThatCancelsEndsTheDownload) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  // Set before StartNew, because the delegate answers while the item starts up. This reason leads
  // to CANCELLED and not to INTERRUPTED.
  h.delegate().target_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
  h.StartNew(100000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::CANCELLED));
  EXPECT_EQ(h.item()->GetState(), DownloadPublicState::CANCELLED);
}

TEST(DownloadItem, NestedNotificationsMakeOnePass) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(100000);
  h.observer().renotify = true;
  const int before = h.observer().updates;
  h.item()->NotifyObservers();
  // Exactly one more update, although the observer called NotifyObservers from inside its own
  // notification; without a guard in the item the two would call each other endlessly.
  EXPECT_EQ(h.observer().updates, before + 1);
}

TEST(DownloadItem, RemoveTellsObserversAndTheOwnerBeforeItsCallback) {
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File("out.bin"));
  h.StartNew(100000);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  // Observer and delegate now write into the same vector, so the order between them can be
  // checked.
  h.observer().order = &h.delegate().order;
  bool done = false;
  h.item()->Remove([&] {
    h.delegate().order.push_back("done");
    done = true;
  });
  ASSERT_TRUE(h.runners().RunUntil([&] { return done; }));
  EXPECT_EQ(h.delegate().order, (std::vector<std::string>{"observer", "removed", "done"}));
  // Detaching the file before removal keeps the partial data; the callback runs after the detach.
  h.Deliver("abc");
  std::atomic<bool> detached{false};
  h.item()->CheckDownloadFileSafe([&] { detached = true; });
  ASSERT_TRUE(h.runners().RunUntil([&] { return detached.load(); }));
  EXPECT_EQ(h.item()->GetFileObject(), nullptr);
  // After the detach the item no longer holds the file object, so destroying the item leaves the
  // partial on disk.
  h.DestroyItem();
  h.DrainFileRunner();
  EXPECT_TRUE(Exists(folder.File("out.bin.crdownload")));
}

// A full disk stops the download with FILE_NO_SPACE; the old target stays, the partial is kept,
// and once there is room a caller's resume ends with the exact bytes.
TEST(DownloadItem, AFullDiskInterruptsAndResumesByteIdentical) {
  wnet_test::TestFolder folder;
  // The order of declaration matters: the harness is destroyed first and closes its file while the
  // disk is still there.
  ScratchTmpfs disk(folder.File("disk"), 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no private tmpfs here";
  ASSERT_TRUE(WriteBytes(disk.path() + "/out.bin", "old target"));
  // The filler takes 600 KiB of the 1 MiB disk, so a 700 KiB resource cannot fit. With the filler
  // gone there is room for all of it.
  ASSERT_TRUE(WriteBytes(disk.path() + "/filler", Payload(600 * 1024)));
  ItemHarness h(disk.path() + "/out.bin");
  const std::string resource = Payload(700 * 1024, 9);
  const int64_t total = static_cast<int64_t>(resource.size());
  h.StartNew(total);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(resource);
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::INTERRUPTED));
  EXPECT_EQ(h.item()->GetInterruptReason(), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE);
  EXPECT_EQ(h.delegate().resumes, 0);
  const int64_t kept = h.item()->GetReceivedSize();
  EXPECT_GT(kept, 0);
  // Together with the check above: some bytes were stored, but not all, so the resume has both
  // something to keep and something to fetch.
  EXPECT_LT(kept, total);
  h.DrainFileRunner();
  EXPECT_EQ(ReadWholeFile(disk.path() + "/out.bin"), "old target");
  ASSERT_EQ(::unlink((disk.path() + "/filler").c_str()), 0);  // room again
  h.item()->Resume(true, h.params());
  ASSERT_EQ(h.delegate().resumes, 1);
  // The next request starts right after the bytes the item counted as received.
  EXPECT_EQ(h.params()->save_info()->offset, kept);
  // The second response announces just the remainder, total - kept.
  h.StartWith(h.MakeCreateInfo(total - kept));
  ASSERT_TRUE(h.WaitFor(ItemInternalState::IN_PROGRESS));
  h.Deliver(resource.substr(static_cast<size_t>(kept)));
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitFor(ItemInternalState::COMPLETE));
  h.DrainFileRunner();
  EXPECT_TRUE(ReadWholeFile(disk.path() + "/out.bin") == resource);
}

// target is the name asked for, expected the name after the extension was settled; both lie in the
// same scratch folder.
struct MimeCase {
  const char* name;
  const char* mime;
  const char* target;
  const char* expected;
};

void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.name; }

class MimeExtension : public ::testing::TestWithParam<MimeCase> {};

// Only the MIME table's own extensions are used: whatever the server sends, the name stays in the
// target's folder.
TEST_P(MimeExtension, ComesOnlyFromTheTable) {
  const MimeCase& c = GetParam();
  wnet_test::TestFolder folder;
  ItemHarness h(folder.File(c.target));
  h.SetMimeType(c.mime);
  h.StartNew(100);
  // No data is delivered: the name with its extension is set from the response's MIME type alone.
  ASSERT_TRUE(h.runners().RunUntil([&] { return !h.item()->GetTargetFilePathWithMimeExtension().empty(); }));
  EXPECT_EQ(h.item()->GetTargetFilePathWithMimeExtension().value(), folder.File(c.expected));
  EXPECT_EQ(h.item()->GetTargetFilePathWithMimeExtension().DirName().value(), folder.path());
}

// Parameters after the semicolon are left out of the lookup, so the path in path_in_parameter has
// no effect and text/plain gives .txt. A type that is not in the table leaves the name as it was,
// and a name without an extension gains one.
INSTANTIATE_TEST_SUITE_P(
    Table, MimeExtension,
    ::testing::Values(MimeCase{"known_with_parameters", "application/pdf; charset=x", "a.tmp", "a.pdf"},
                      MimeCase{"no_extension_gains_one", "application/pdf", "a", "a.pdf"},
                      MimeCase{"unknown_keeps", "application/x-unknown-thing", "a.tmp", "a.tmp"},
                      MimeCase{"empty_keeps", "", "a.tmp", "a.tmp"},
                      MimeCase{"path_in_type", "../../etc/passwd", "a.tmp", "a.tmp"},
                      MimeCase{"path_in_parameter", "text/plain; name=../../x/evil.sh", "a.tmp", "a.txt"},
                      MimeCase{"separator_in_type", "application/pdf/../../x", "a.tmp", "a.tmp"}));

TEST(DownloadItem, DescribesItselfForLogs) {
  wXfer::DownloadItemRestoreInfo restore;
  restore.guid = L"{r}";
  restore.id = 7;
  restore.public_state = static_cast<int32_t>(DownloadPublicState::INTERRUPTED);
  restore.total_bytes = 200;
  restore.received_bytes = 100;
  restore.last_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE;
  restore.paused = true;
  TestDelegate delegate;
  {
    // Built from saved values alone, with neither a file nor parameters, like an item from an
    // earlier session.
    DownloadItemImpl item(&delegate, restore);
    // The constructor raises the delegate's count and the destructor lowers it, which the check
    // after the block confirms.
    EXPECT_EQ(delegate.attached_item_count, 1);
    EXPECT_EQ(item.DescribeForLog(true),
              "{ id = 7 state = INTERRUPTED total = 200 received = 100 reason = REQUEST_PAUSE paused = T }");
    // The short form stops after the state.
    EXPECT_EQ(item.DescribeForLog(false), "{ id = 7 state = INTERRUPTED }");
    item.Resume(false, nullptr);  // never given parameters: nothing happens
    EXPECT_EQ(item.internal_state(), ItemInternalState::INTERRUPTED);
    EXPECT_EQ(delegate.resumes, 0);
    bool at_once = false;
    item.CheckDownloadFileSafe([&] { at_once = true; });  // no file: the callback runs at once
    EXPECT_TRUE(at_once);
  }
  EXPECT_EQ(delegate.attached_item_count, 0);
}

// Internal states are passed as numbers, which pins the numeric order of the enum as well as the
// mapping. 10 lies past the named states and gives INVALID_STATE, with "INITIAL" as its fallback
// name.
TEST(DownloadItemStates, PublicStatesAndNames) {
  struct StateCase {
    int32_t internal;
    DownloadPublicState public_state;
    const char* name;
  };
  const StateCase cases[] = {{0, DownloadPublicState::IN_PROGRESS, "INITIAL"},
                             {1, DownloadPublicState::IN_PROGRESS, "TARGET_PENDING"},
                             {2, DownloadPublicState::IN_PROGRESS, "INTERRUPTED_TARGET_PENDING"},
                             {3, DownloadPublicState::IN_PROGRESS, "TARGET_RESOLVED"},
                             {4, DownloadPublicState::IN_PROGRESS, "IN_PROGRESS"},
                             {5, DownloadPublicState::IN_PROGRESS, "COMPLETING"},
                             {6, DownloadPublicState::COMPLETE, "COMPLETE"},
                             {7, DownloadPublicState::INTERRUPTED, "INTERRUPTED"},
                             {8, DownloadPublicState::IN_PROGRESS, "RESUMING"},
                             {9, DownloadPublicState::CANCELLED, "CANCELLED"},
                             {10, DownloadPublicState::INVALID_STATE, "INITIAL"}};
  for (const StateCase& c : cases) {
    const auto state = static_cast<ItemInternalState>(c.internal);
    EXPECT_EQ(wXfer::PublicStateOf(state), c.public_state) << c.internal;
    EXPECT_EQ(wXfer::DebugDownloadStateString(state), c.name) << c.internal;
  }
  // These numbers are public states, which differ from the internal ones: a saved 1 means
  // COMPLETE, while internal 1 is TARGET_PENDING. The unknown value 4 gives MAX.
  const std::pair<int32_t, ItemInternalState> restored[] = {{0, ItemInternalState::IN_PROGRESS},
                                                            {1, ItemInternalState::COMPLETE},
                                                            {2, ItemInternalState::CANCELLED},
                                                            {3, ItemInternalState::INTERRUPTED},
                                                            {4, ItemInternalState::MAX}};
  for (const auto& [value, state] : restored) EXPECT_EQ(wXfer::InternalStateOfPublic(value), state) << value;
}

}  // namespace
}  // namespace wxfer_test
