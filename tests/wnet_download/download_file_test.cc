// The download file on its runner, fed through a real stream handle as a request feeds it: how a
// one-stream download ends, resumes that repeat stored bytes, deciphering, the progress timer on
// the platform clock, renaming and hashing, extra streams and a full disk.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "download_test_util.h"
#include "settings/settings.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download_stream_handle.h"

namespace wxfer_test {
namespace {

using wXfer::DownloadFileImpl;
using wXfer::DownloadInterruptReason;
using wXfer::DownloadSaveInfo;
using wXfer::DownloadStreamHandle;

// Upper limit for one OnDataArrived call in Deliver. A 300000-byte body goes in as 131072, 131072
// and 37856 bytes, so the larger cases cross piece boundaries.
constexpr uint32_t kPiece = 131072;

// An input that is complete at once with a reason (a slice request that failed before data).
class CompletedInput : public wXfer::InputStream {
 public:
  explicit CompletedInput(DownloadInterruptReason reason) : reason_(reason) {}
  bool IsEmpty() override { return false; }
  // Each call hands out an empty, non-null buffer together with COMPLETE, so the reason from
  // GetCompletionStatus is the only thing a reader can learn from this input.
  StreamState Read(std::unique_ptr<wXfer::BytesData>& out) override {
    out = std::make_unique<wXfer::BytesData>();
    return COMPLETE;
  }
  DownloadInterruptReason GetCompletionStatus() override { return reason_; }

 private:
  DownloadInterruptReason reason_;
};

// One download file in a scratch folder, fed by a stream handle; the test thread plays the request
// (deliveries) and the main runner (completion, callbacks).
class FileHarness {
 public:
  explicit FileHarness(const std::string& folder, int64_t offset = 0, int64_t file_offset = -1)
      : save_info_(std::make_shared<DownloadSaveInfo>(Vek::CStringT<wchar_t>())),
        handle_(std::make_shared<DownloadStreamHandle>(L"{file}")) {
    // The tests find the partial under this name plus .crdownload. A test that needs bytes already
    // stored writes f.bin.crdownload itself before it calls Initialize.
    save_info_->file_path = Vek::FilePath(folder + "/f.bin");
    save_info_->offset = offset;
    save_info_->file_offset = file_offset;
    // The file gets a plain pointer to destination_ and shares handle_ with its input stream. The
    // harness keeps its own reference to the handle, so it can go on delivering after the file has
    // taken the stream.
    file_ = std::make_unique<DownloadFileImpl>(save_info_, Vek::FilePath(), 
                                               std::make_shared<wXfer::StreamHandleInputStream>(L"{file}", handle_), 0,
                                               L"{file}", &destination_, "{file}@main");
  }
  // Runs before the members are destroyed, so runners_ and destination_ still exist while the file
  // is torn down on its runner.
  ~FileHarness() { Destroy(); }

  // A second call returns at once. A test can therefore destroy the file early to look at what is
  // left on disk, and the destructor then has nothing to do.
  void Destroy() {
    if (file_ == nullptr) return;
    OnRunner([this] { file_.reset(); });
  }

  // Runs `body` on the file runner and waits for it.
  void OnRunner(std::function<void()> body) {
    std::atomic<bool> done{false};
    auto task = vorltask::CreateVorlTask(vorltask::TaskAttr{}, [&] {
      body();
      // Set after body has returned. The waiting side reads the atomic flag, so it also sees
      // everything body wrote to ordinary variables.
      done = true;
    });
    // A failed ASSERT in this helper returns from OnRunner only; the calling test goes on to its
    // next statement.
    ASSERT_TRUE(vorltask::GetQXTManager()->PostTask(vorltask::kXferDownloadTaskRunner, task));
    ASSERT_TRUE(runners_.RunUntil([&] { return done.load(); }));
  }

  // Initialises the file and waits for its answer on the main runner.
  DownloadInterruptReason Initialize(const std::vector<wXfer::ReceivedSlice>& slices = {}) {
    // -1 stands for "no answer yet"; the wait below ends on the first other value.
    std::atomic<int> result{-1};
    // OnRunner returns when Initialize has returned, but the answer comes through the callback, so
    // a second wait follows. The cancel callback given here stays with the file and fills
    // cancelled_offsets_ later.
    OnRunner([&] {
      file_->Initialize([&](DownloadInterruptReason reason, int64_t) { result = reason; },
                        [this](int64_t offset) { cancelled_offsets_.push_back(offset); }, slices);
    });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout the caller receives -1 as the reason.
    EXPECT_TRUE(runners_.RunUntil([&] { return result.load() != -1; }));
    return static_cast<DownloadInterruptReason>(result.load());
  }

  // An empty string makes no call at all, so the empty_body case sends nothing but the completion.
  void Deliver(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t n = std::min<size_t>(kPiece, bytes.size() - at);
      handle_->OnDataArrived(bytes.data() + at, static_cast<uint32_t>(n));
    }
  }
  void Complete(int status) { handle_->Complete(status); }
  // Success and failure both count as an end, so a test has to look at completed_total or error
  // afterwards to tell which one came.
  bool WaitForEnd() { return runners_.RunUntil([&] { return destination_.ends() > 0; }); }

  DownloadFileImpl* file() { return file_.get(); }
  RecordingDestination& destination() { return destination_; }
  RunnerScope& runners() { return runners_; }
  const std::vector<int64_t>& cancelled_offsets() const { return cancelled_offsets_; }
  const std::shared_ptr<DownloadSaveInfo>& save_info() const { return save_info_; }

 private:
  // Declared first and so destroyed last: the other members are gone before the runners are.
  RunnerScope runners_;
  RecordingDestination destination_;
  std::shared_ptr<DownloadSaveInfo> save_info_;
  std::shared_ptr<DownloadStreamHandle> handle_;
  std::unique_ptr<DownloadFileImpl> file_;
  std::vector<int64_t> cancelled_offsets_;
};

// The value of error picks the checks: NONE looks at the completed total, another reason looks at
// the error and the bytes kept.
struct EndCase {
  const char* name;
  int64_t expected_size;  // the response's length (0: unknown)
  size_t delivered;
  int status;
  DownloadInterruptReason error;  // NONE: completes
};

// gtest finds this function by argument-dependent lookup and shows the case name on failure;
// without it gtest would print the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class OneStreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(OneStreamEnd, CompletesOnlyWithEveryAnnouncedByte) {
  const EndCase& c = GetParam();
  wnet_test::TestFolder folder;
  FileHarness h(folder.path());
  // The expected size is given before Initialize. In the table 0 means unknown, and then a body of
  // any length may complete.
  h.file()->SetExpectedSize(c.expected_size);
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(c.delivered);
  h.Deliver(body);
  h.Complete(c.status);
  ASSERT_TRUE(h.WaitForEnd());
  if (c.error == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) {
    EXPECT_EQ(h.destination().completed_total(), static_cast<int64_t>(c.delivered));
    EXPECT_TRUE(h.destination().closed());
  } else {
    EXPECT_EQ(h.destination().error(), c.error);
    EXPECT_EQ(h.destination().error_bytes(), static_cast<int64_t>(c.delivered));  // what arrived is kept
    // Still -1, so no completion was reported beside the error.
    EXPECT_EQ(h.destination().completed_total(), -1);
  }
  // Holds for both outcomes: reaching the end leaves the data under the partial name, because the
  // final name needs a separate RenameAndAnnotate call.
  EXPECT_EQ(ReadWholeFile(folder.File("f.bin.crdownload")), body);
}

// In network_failed the body is short as well (100 of 300000 bytes), so the case also shows that
// the request's own failure wins over a length mismatch. In pipe_write_error the length is
// unknown, so only the status can cause the error.
INSTANTIATE_TEST_SUITE_P(
    Table, OneStreamEnd,
    ::testing::Values(
        EndCase{"whole", 300000, 300000, wXfer::kNetworkRequestOk, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
        EndCase{"length_unknown", 0, 1000, wXfer::kNetworkRequestOk, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
        EndCase{"empty_body", 0, 0, wXfer::kNetworkRequestOk, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
        EndCase{"short_of_its_length", 300000, 200000, wXfer::kNetworkRequestOk,
                wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH},
        EndCase{"network_failed", 300000, 100, wXfer::kNetworkRequestNetworkFailed,
                wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED},
        EndCase{"pipe_write_error", 0, 100, wXfer::kNetworkRequestWriteError,
                wXfer::DOWNLOAD_INTERRUPT_REASON_CURL_WRITE_ERROR}));

// When offset lies below file_offset, the response repeats bytes that are already stored. With
// 148976 and 150000 the repeated part is 1024 bytes long, and it is compared with the file before
// anything is added.
struct ResumeCase {
  const char* name;
  int64_t stored;       // bytes of the resource already in the partial file
  int64_t offset;       // where the request starts
  int64_t file_offset;  // where writing starts (-1: at offset)
  bool corrupt_stored;  // one stored byte differs from the resource
  DownloadInterruptReason error;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumedFile : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumedFile, ContinuesOrRefusesToSplice) {
  const ResumeCase& c = GetParam();
  wnet_test::TestFolder folder;
  const std::string resource = Payload(400000, 7);
  std::string stored = resource.substr(0, static_cast<size_t>(c.stored));
  // Changes byte 149990 of 150000, which lies inside the repeated range from 148976 to 149999, so
  // the comparison must meet it. XOR with a nonzero value always gives a different byte.
  if (c.corrupt_stored) stored[stored.size() - 10] ^= 0x5a;
  ASSERT_TRUE(WriteBytes(folder.File("f.bin.crdownload"), stored));
  FileHarness h(folder.path(), c.offset, c.file_offset);
  // The expected size counts from the request's offset, as a response's length does: 400000 -
  // 148976 = 251024 for the overlapping cases.
  h.file()->SetExpectedSize(static_cast<int64_t>(resource.size()) - c.offset);
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  h.Deliver(resource.substr(static_cast<size_t>(c.offset)));
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  if (c.error == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) {
    // The total covers the whole resource, stored bytes included, and counts the repeated 1024
    // bytes once.
    EXPECT_EQ(h.destination().completed_total(), static_cast<int64_t>(resource.size()));
    // Compared inside EXPECT_TRUE, so a failure does not print two 400000-byte strings.
    EXPECT_TRUE(ReadWholeFile(folder.File("f.bin.crdownload")) == resource);
  } else {
    EXPECT_EQ(h.destination().error(), c.error);
    EXPECT_TRUE(ReadWholeFile(folder.File("f.bin.crdownload")) == stored);  // nothing spliced on
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumedFile,
    ::testing::Values(ResumeCase{"from_the_stored_end", 150000, 150000, -1, false, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      ResumeCase{"validated_tail_matches", 150000, 148976, 150000, false,
                                 wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
                      ResumeCase{"validated_tail_differs", 150000, 148976, 150000, true,
                                 wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH}));

// key_b is what the caller sets, used_key_b what the cipher must receive in the end.
struct CipherCase {
  const char* name;
  Vek::EncryptAlg alg;
  const char* key_b;
  const char* setting;  // the default key setting, or null for none
  const char* used_key_b;
};

void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.name; }

class DecipheredFile : public ::testing::TestWithParam<CipherCase> {};

TEST_P(DecipheredFile, WritesThePlainTextWithTheRightKey) {
  const CipherCase& c = GetParam();
  XorCipherBackend backend;
  // The backend is process-wide and points to a local object, so it has to be unset again before
  // this test returns.
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(&backend);
  if (c.setting != nullptr) platform::settings::Set(wXfer::kDefaultDecryptionKeySetting, c.setting);
  wnet_test::TestFolder folder;
  {
    // The harness lives in an inner block so that the file is destroyed on its runner before the
    // backend is unset.
    FileHarness h(folder.path());
    wXfer::DownloadEncryptOptions options;
    options.alg = c.alg;
    options.key_a = "ka";
    options.key_b = c.key_b;
    h.file()->SetEncryptOptions(options);
    ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
    // Checked before any data is delivered: the second key is already settled when Initialize
    // answers.
    EXPECT_EQ(backend.last_second_key, c.used_key_b);
    const std::string plain = Payload(200000, 3);
    // Enciphered with the key the case expects. If the file chose another key, the text on disk
    // would differ from plain.
    h.Deliver(XorCipherBackend::Encipher(plain, "ka", c.used_key_b));
    h.Complete(wXfer::kNetworkRequestOk);
    ASSERT_TRUE(h.WaitForEnd());
    EXPECT_EQ(h.destination().completed_total(), static_cast<int64_t>(plain.size()));
    EXPECT_TRUE(ReadWholeFile(folder.File("f.bin.crdownload")) == plain);
  }
  // Drops the key setting, or later cases would start with "fromsettings" as their default key.
  platform::settings::ClearOverrides();
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
}

// With EncryptAlg_V2 an empty second key is replaced, by the setting if there is one and otherwise
// by the built-in default, while a key of the caller's own is used as it is. With EncryptAlg_V1
// the empty key stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DecipheredFile,
    ::testing::Values(CipherCase{"second_mode_default_key", Vek::EncryptAlg_V2, "", nullptr, wXfer::kDefaultDecryptionKey},
                      CipherCase{"second_mode_key_from_settings", Vek::EncryptAlg_V2, "", "fromsettings", "fromsettings"},
                      CipherCase{"second_mode_own_key", Vek::EncryptAlg_V2, "kb", nullptr, "kb"},
                      CipherCase{"first_mode_empty_key", Vek::EncryptAlg_V1, "", nullptr, ""}));

TEST(DownloadFile, WithoutACipherTheEncipheredDownloadFailsToStart) {
  // Unset explicitly, so the result does not depend on which test ran before.
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
  wnet_test::TestFolder folder;
  FileHarness h(folder.path());
  wXfer::DownloadEncryptOptions options;
  options.alg = Vek::EncryptAlg_V1;
  h.file()->SetEncryptOptions(options);
  EXPECT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED);
}

// Progress reaches the item from initialisation on, also while no byte arrives: the item's stall
// watchdog counts these reports.
TEST(DownloadFile, ReportsProgressOnThePlatformClockFromInitialisation) {
  // Switched to the manual clock before the harness is built, so the file's timer runs on it from
  // its first period.
  Vek::clock::UseManualClock(1'700'000'000'000'000);
  wnet_test::TestFolder folder;
  FileHarness h(folder.path());
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const size_t before = h.destination().update_count();
  for (int i = 0; i < 4; ++i) {
    const size_t seen = h.destination().update_count();
    // The clock advances in microseconds and the period is in milliseconds, hence the factor 1000.
    Vek::clock::Advance(DownloadFileImpl::kUpdatePeriodMs * 1000);
    ASSERT_TRUE(h.runners().RunUntil([&] { return h.destination().update_count() > seen; })) << i;
    h.OnRunner([] {});  // the next run is due a period after this one ended
  }
  EXPECT_GE(h.destination().update_count(), before + 4);
  // The reports came although nothing was delivered, so the timer alone drives them.
  EXPECT_EQ(h.destination().last_update().bytes, 0);
  // Stopped writing: no more reports.
  h.OnRunner([&] { h.file()->StopWriting(); });
  const size_t stopped = h.destination().update_count();
  Vek::clock::Advance(5 * DownloadFileImpl::kUpdatePeriodMs * 1000);
  // A report that must not come can only be shown by giving it time to arrive.
  h.runners().RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(h.destination().update_count(), stopped);
}

TEST(DownloadFile, RenamesOverAnExistingTargetAndHashesTheResult) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(WriteBytes(folder.File("final.bin"), "old"));
  FileHarness h(folder.path());
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(150000);
  h.Deliver(body);
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  std::atomic<int> reason{-1};
  Vek::FilePath renamed;
  h.OnRunner([&] {
    h.file()->RenameAndAnnotate(Vek::FilePath(folder.File("final.bin")), "note", "http://127.0.0.1/x",
                                [&](DownloadInterruptReason r, const Vek::FilePath& path) {
                                  // The path is stored before the atomic reason. The test waits
                                  // for the reason, so it reads renamed only after the write is
                                  // finished.
                                  renamed = path;
                                  reason = r;
                                });
  });
  ASSERT_TRUE(h.runners().RunUntil([&] { return reason.load() != -1; }));
  EXPECT_EQ(reason.load(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  EXPECT_EQ(renamed.value(), folder.File("final.bin"));
  EXPECT_TRUE(ReadWholeFile(folder.File("final.bin")) == body);
  EXPECT_FALSE(Exists(folder.File("f.bin.crdownload")));
  std::atomic<bool> hashed{false};
  std::string hash;
  // Asked for after the rename, so the digest is taken from the file under its final name.
  h.OnRunner([&] {
    h.file()->CalFileSha256([&](Vek::CStringT<wchar_t> hex) {
      hash = Vek::WideToUtf8(hex.view());
      hashed = true;
    });
  });
  ASSERT_TRUE(h.runners().RunUntil([&] { return hashed.load(); }));
  EXPECT_EQ(hash, HexSha256(body));
  h.OnRunner([&] { h.file()->Detach(); });  // the final file stays when the file object goes
  h.Destroy();
  EXPECT_TRUE(Exists(folder.File("final.bin")));
}

TEST(DownloadFile, DestroyedWithoutDetachOrCancelItDeletesThePartial) {
  wnet_test::TestFolder folder;
  FileHarness h(folder.path());
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  h.Deliver("abc");
  // Nothing waits for the three bytes to be written; the check relies on the partial being there
  // once Initialize has answered.
  EXPECT_TRUE(Exists(folder.File("f.bin.crdownload")));
  h.Destroy();
  EXPECT_FALSE(Exists(folder.File("f.bin.crdownload")));
}

TEST(DownloadFile, ExtraStreamsAtAKnownOffsetOrAfterTheEndAreTurnedAway) {
  wnet_test::TestFolder folder;
  FileHarness h(folder.path());
  auto extra = std::make_shared<DownloadStreamHandle>(L"{extra}");
  h.OnRunner([&] {
    // Same offset as the first stream: dropped, nothing cancelled.
    h.file()->AddInputStream(std::make_shared<wXfer::StreamHandleInputStream>(L"{extra}", extra), 0);
  });
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  h.Deliver("hello");
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  EXPECT_TRUE(h.cancelled_offsets().empty());
  // The first stream delivered the 5 bytes of "hello", so offset 5 is exactly the end. The cancel
  // callback names the turned-away stream by that offset.
  h.OnRunner([&] {
    // Everything is written: a new stream's request is cancelled at once.
    h.file()->AddInputStream(std::make_shared<wXfer::StreamHandleInputStream>(L"{extra}", extra), 5);
  });
  ASSERT_TRUE(h.runners().RunUntil([&] { return !h.cancelled_offsets().empty(); }));
  EXPECT_EQ(h.cancelled_offsets(), std::vector<int64_t>{5});
}

// A sliced download: a stream that starts inside data already on disk writes nothing and has its
// request cancelled; a stream refused its range exactly where the received data ends completes it.
TEST(DownloadFile, SlicedStreamsStopAtDataOnDisk) {
  wnet_test::TestFolder folder;
  const std::string resource = Payload(3000, 11);
  ASSERT_TRUE(WriteBytes(folder.File("f.bin.crdownload"), resource.substr(0, 2000)));
  FileHarness h(folder.path(), 500);
  // The slice covers bytes 0 to 1999 and the first stream starts at 500, in the middle of it.
  const std::vector<wXfer::ReceivedSlice> slices = {{0, 2000, false}};
  ASSERT_EQ(h.Initialize(slices), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  h.Deliver(resource.substr(500));
  ASSERT_TRUE(h.runners().RunUntil([&] { return !h.cancelled_offsets().empty(); }));
  EXPECT_EQ(h.cancelled_offsets(), std::vector<int64_t>{500});
  EXPECT_TRUE(ReadWholeFile(folder.File("f.bin.crdownload")) == resource.substr(0, 2000));
  h.OnRunner([&] {
    // The received data ends at 2000, where this stream starts. No expected size was set, so the
    // refused range is taken as the end of the resource and the total is 2000, although the test's
    // payload has 3000 bytes.
    h.file()->AddInputStream(std::make_shared<CompletedInput>(wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE), 2000);
  });
  ASSERT_TRUE(h.WaitForEnd());
  EXPECT_EQ(h.destination().completed_total(), 2000);
}

TEST(DownloadFile, AFullDiskStopsTheDownloadWithNoSpaceAndKeepsThePartial) {
  wnet_test::TestFolder folder;
  // Declared before the harness, so the file is closed before the disk goes. The disk holds 512
  // KiB and the body is 1 MiB, so writing must fail part of the way through.
  ScratchTmpfs disk(folder.File("disk"), 512 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no private tmpfs here";
  FileHarness h(disk.path());
  h.file()->SetExpectedSize(1 << 20);
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  const std::string body = Payload(1 << 20);
  h.Deliver(body);
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  EXPECT_EQ(h.destination().error(), wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE);
  const int64_t kept = h.destination().error_bytes();
  EXPECT_GT(kept, 0);
  const std::string partial = ReadWholeFile(disk.path() + "/f.bin.crdownload");
  // The file may be longer than the reported count, so only the first kept bytes are compared.
  EXPECT_EQ(static_cast<int64_t>(partial.size()) >= kept, true);
  EXPECT_TRUE(partial.substr(0, static_cast<size_t>(kept)) == body.substr(0, static_cast<size_t>(kept)));
  h.OnRunner([&] { h.file()->Detach(); });
}

}  // namespace
}  // namespace wxfer_test
