// The stream-mode destination on its runner, fed through a real stream handle: bytes reach the
// hook in order with their positions and one final call, nothing reaches the disk, resumed ranges
// start where they should, deciphering in memory, the no-op renames and the empty hash, extra
// streams dropped, and a short body reported as such.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_test_util.h"
#include "settings/settings.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/filexfer/download/download_job.h"
#include "wNet/filexfer/download/download_stream_impl.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download_stream_handle.h"

namespace wxfer_test {
namespace {

using wXfer::DownloadInterruptReason;
using wXfer::DownloadStreamHandle;
using wXfer::DownloadStreamImpl;

// Upper bound of one OnDataArrived call in Deliver. Bodies longer than this arrive in several
// pieces, so the tests also cover what happens at the borders between them.
constexpr uint32_t kPiece = 131072;

// What the hook was handed (called on the file runner).
class HookRecord {
 public:
  // One hook call as it was received. The data pointer is reduced to a flag, which tells a null
  // pointer from an empty but valid buffer; the contents go to bytes_.
  struct Call {
    int64_t position;
    uint32_t length;
    int32_t end;
    bool null_data;
  };
  // Runs on the file runner while the test thread may be reading, hence the lock. One guard covers
  // both members, so a call and its bytes are added together. A null pointer is counted as a call
  // but adds nothing to bytes_.
  void Take(const char* data, uint32_t length, int64_t position, int32_t end) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(Call{position, length, end, data == nullptr});
    if (data != nullptr) bytes_.append(data, length);
  }
  // Returns a copy made under the lock; a reference would let the caller iterate unguarded while
  // Take appends.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::string bytes_;
};

// One stream destination made by the factory for a save info with a hook (its path in a scratch
// folder), fed by a stream handle; the test thread plays the request and the main runner.
class StreamHarness {
 public:
  // A file_offset of -1 means the first byte received is also the first handed on. Otherwise bytes
  // between offset and file_offset are received and skipped: with 1000 and 1500, the first 500
  // are.
  explicit StreamHarness(const std::string& folder, int64_t offset = 0, int64_t file_offset = -1)
      : save_info_(std::make_shared<wXfer::DownloadSaveInfo>(Vek::CStringT<wchar_t>())),
        handle_(std::make_shared<DownloadStreamHandle>(L"{stream}")) {
    save_info_->file_path = Vek::FilePath(folder + "/s.bin");
    save_info_->offset = offset;
    save_info_->file_offset = file_offset;
    // The hook keeps a plain pointer to this harness, so hook_ has to outlive the stream that
    // calls it.
    save_info_->stream_hook = [this](const char* data, uint32_t length, int64_t position, int32_t end) {
      hook_.Take(data, length, position, end);
    };
    wXfer::DownloadFileFactory factory;
    // The input stream shares handle_ with the harness, so whatever Deliver and Complete push into
    // the handle is what this destination reads. The destination is passed as a raw pointer and
    // stays owned by the harness.
    stream_ = factory.Create(save_info_, Vek::FilePath(), std::make_shared<wXfer::StreamHandleInputStream>(L"{stream}", handle_),
                             0, L"{stream}", &destination_, "{stream}@main");
  }
  // Resets the stream through the file runner; left to the member's own destructor, it would be
  // destroyed on the test thread.
  ~StreamHarness() {
    OnRunner([this] { stream_.reset(); });
  }

  void OnRunner(std::function<void()> body) { RunOnFileRunner(runners_, body); }
  DownloadInterruptReason Initialize() { return InitializeOnFileRunner(runners_, stream_.get(), {}, cancelled_offsets_); }
  // Cuts the body into pieces of kPiece, the last one holding the rest: 300000 bytes go out as
  // 131072, 131072 and 37856. An empty body makes no call.
  void Deliver(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      handle_->OnDataArrived(bytes.data() + at, static_cast<uint32_t>(std::min<size_t>(kPiece, bytes.size() - at)));
    }
  }
  void Complete(int status) { handle_->Complete(status); }
  // True after an error as well as after a success, so callers still have to check
  // completed_total() or error().
  bool WaitForEnd() { return runners_.RunUntil([&] { return destination_.ends() > 0; }); }

  wXfer::DownloadFile* stream() { return stream_.get(); }
  const HookRecord& hook() const { return hook_; }
  RecordingDestination& destination() { return destination_; }
  RunnerScope& runners() { return runners_; }

 private:
  // Members are destroyed in reverse order, so the runners, the destination and the hook record,
  // declared first, outlast the stream that uses them. Keep stream_ below them.
  RunnerScope runners_;
  RecordingDestination destination_;
  HookRecord hook_;
  std::shared_ptr<wXfer::DownloadSaveInfo> save_info_;
  std::shared_ptr<DownloadStreamHandle> handle_;
  std::unique_ptr<wXfer::DownloadFile> stream_;
  std::vector<int64_t> cancelled_offsets_;
};

// The columns depend on each other: first_position is file_offset, or offset when file_offset is
// -1, and skipped is first_position minus offset.
struct OrderCase {
  const char* name;
  int64_t offset;
  int64_t file_offset;
  size_t delivered;
  int64_t first_position;  // the position of the first byte handed on
  size_t skipped;          // bytes received but not handed on
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OrderCase; failures then show the case name instead of raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class StreamOrder : public ::testing::TestWithParam<OrderCase> {};

// Bytes go to the hook in order, each call at the position after the last; one final call
// (null, 0, total handed on, 1); the folder of the save path stays empty.
TEST_P(StreamOrder, BytesReachTheHookInOrderAndNothingReachesTheDisk) {
  const OrderCase& c = GetParam();
  wnet_test::TestFolder folder;
  const std::string body = Payload(c.delivered, 5);
  {
    // The inner block destroys the harness before the folder is checked, so a file written during
    // teardown would be noticed too.
    StreamHarness h(folder.path(), c.offset, c.file_offset);
    ASSERT_NE(dynamic_cast<DownloadStreamImpl*>(h.stream()), nullptr);
    // The expected size counts every byte received, skipped ones included: 5000 in the case that
    // hands on only 4500.
    h.stream()->SetExpectedSize(static_cast<int64_t>(c.delivered));
    ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
    EXPECT_TRUE(h.stream()->IsOpen());
    h.Deliver(body);
    h.Complete(wXfer::kNetworkRequestOk);
    ASSERT_TRUE(h.WaitForEnd());
    const int64_t handed = static_cast<int64_t>(c.delivered - c.skipped);
    EXPECT_EQ(h.destination().completed_total(), handed);
    // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 700000 bytes.
    EXPECT_TRUE(h.hook().bytes() == body.substr(c.skipped));
    const std::vector<HookRecord::Call> calls = h.hook().calls();
    // At least one data call and the final one. How many data calls there are is left open; only
    // their order and continuity are checked.
    ASSERT_GE(calls.size(), 2u);
    int64_t next = c.first_position;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].position, next);
      EXPECT_EQ(calls[i].end, DownloadStreamImpl::kHookData);
      EXPECT_FALSE(calls[i].null_data);
      next += calls[i].length;
    }
    EXPECT_EQ(calls.back().end, DownloadStreamImpl::kHookEnd);
    EXPECT_TRUE(calls.back().null_data);
    EXPECT_EQ(calls.back().length, 0u);
    // The final call carries a count, not a file position: for offsets 1000 and 1500 it is 4500,
    // although the data ran up to position 6000.
    EXPECT_EQ(calls.back().position, handed);
    EXPECT_EQ(h.destination().last_update().bytes, handed);
  }
  EXPECT_TRUE(FolderEntries(folder.path()).empty());
}

// In the last case the skip swallows two whole pieces (262144 bytes) and 37856 bytes of the third,
// leaving 100000 to hand on from position 300000.
INSTANTIATE_TEST_SUITE_P(Table, StreamOrder,
                         ::testing::Values(OrderCase{"from_the_start", 0, -1, 700000, 0, 0},
                                           OrderCase{"resumed_at_1000", 1000, -1, 5000, 1000, 0},
                                           OrderCase{"validation_range_skipped", 1000, 1500, 5000, 1500, 500},
                                           OrderCase{"skip_spans_pieces", 0, 300000, 400000, 300000, 300000}));

TEST(DownloadStream, ExtraStreamsAreDroppedRenamesAreNoOpsAndTheHashIsEmpty) {
  wnet_test::TestFolder folder;
  StreamHarness h(folder.path());
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  auto extra = std::make_shared<DownloadStreamHandle>(L"{extra}");
  // The extra stream delivers and completes before the main one has sent anything, so neither its
  // 7 bytes nor its end may show in the results below.
  h.OnRunner([&] { h.stream()->AddInputStream(std::make_shared<wXfer::StreamHandleInputStream>(L"{extra}", extra), 10); });
  extra->OnDataArrived("ignored", 7);
  extra->Complete(wXfer::kNetworkRequestOk);
  const std::string body = Payload(3000, 6);
  h.Deliver(body);
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  EXPECT_TRUE(h.hook().bytes() == body);
  EXPECT_EQ(h.destination().completed_total(), 3000);

  std::vector<std::pair<int, std::string>> renamed;
  // Starts non-empty so that the empty result can only come from the callback; hashed tells that
  // it ran.
  Vek::CStringT<wchar_t> hash(L"unset");
  bool hashed = false;
  const Vek::FilePath elsewhere(folder.File("final.bin"));
  h.OnRunner([&] {
    h.stream()->RenameAndUniquify(elsewhere, [&](DownloadInterruptReason reason, const Vek::FilePath& path) {
      renamed.emplace_back(reason, path.value());
    });
    h.stream()->RenameAndAnnotate(elsewhere, "note", "http://127.0.0.1/", [&](DownloadInterruptReason reason,
                                                                             const Vek::FilePath& path) {
      renamed.emplace_back(reason, path.value());
    });
    h.stream()->CalFileSha256([&](Vek::CStringT<wchar_t> text) {
      hash = text;
      hashed = true;
    });
  });
  ASSERT_TRUE(h.runners().RunUntil([&] { return renamed.size() == 2 && hashed; }));
  for (const auto& [reason, path] : renamed) {
    EXPECT_EQ(reason, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
    EXPECT_EQ(path, elsewhere.value());
  }
  EXPECT_TRUE(hash.IsEmpty());
  // The renames report the requested path as their result, yet the stream's own path is still the
  // one from the save info.
  EXPECT_EQ(h.stream()->GetCurrentPath().value(), folder.File("s.bin"));
  h.OnRunner([&] { h.stream()->Detach(); });
  EXPECT_FALSE(h.stream()->IsOpen());
  EXPECT_TRUE(FolderEntries(folder.path()).empty());
}

TEST(DownloadStream, AShortBodyIsAnErrorWithoutTheFinalCall) {
  wnet_test::TestFolder folder;
  StreamHarness h(folder.path());
  // The request itself ends with an OK status, so only the comparison of 4000 received with 10000
  // expected reveals the loss.
  h.stream()->SetExpectedSize(10000);
  ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
  h.Deliver(Payload(4000, 2));
  h.Complete(wXfer::kNetworkRequestOk);
  ASSERT_TRUE(h.WaitForEnd());
  EXPECT_EQ(h.destination().error(), wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH);
  EXPECT_EQ(h.destination().error_bytes(), 4000);
  // Bytes may already have reached the hook by then; the missing kHookEnd is what tells its
  // receiver that the body is incomplete.
  for (const HookRecord::Call& call : h.hook().calls()) EXPECT_EQ(call.end, DownloadStreamImpl::kHookData);
}

// key_b is the key the options ask for, used_key_b the one the backend must be given; they differ
// when an empty key is replaced by the default.
struct StreamCipherCase {
  const char* name;
  Vek::EncryptAlg alg;
  const char* key_b;
  bool memory_streams;
  const char* used_key_b;  // null: the stream cannot be made
};

void PrintTo(const StreamCipherCase& c, std::ostream* os) { *os << c.name; }

class DecipheredStream : public ::testing::TestWithParam<StreamCipherCase> {};

TEST_P(DecipheredStream, HandsOnThePlainText) {
  const StreamCipherCase& c = GetParam();
  XorCipherBackend backend;
  backend.memory_streams = c.memory_streams;
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(&backend);
  wnet_test::TestFolder folder;
  {
    StreamHarness h(folder.path());
    wXfer::DownloadEncryptOptions options;
    options.alg = c.alg;
    options.key_a = "ka";
    options.key_b = c.key_b;
    // Set before Initialize, which is where the deciphering stream is made and where a refusal is
    // reported.
    h.stream()->SetEncryptOptions(options);
    if (c.used_key_b == nullptr) {
      EXPECT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED);
      // A failed start makes no hook call at all, not even the final one.
      EXPECT_TRUE(h.hook().calls().empty());
    } else {
      ASSERT_EQ(h.Initialize(), wXfer::DOWNLOAD_INTERRUPT_REASON_NONE);
      EXPECT_EQ(backend.last_second_key, c.used_key_b);
      const std::string plain = Payload(300000, 4);
      // Enciphered with the key expected in use, not the one requested, so the default-key case
      // yields plain text only if the default was really applied. The body spans three pieces, so
      // deciphering must carry on across their borders.
      h.Deliver(XorCipherBackend::Encipher(plain, "ka", c.used_key_b));
      h.Complete(wXfer::kNetworkRequestOk);
      ASSERT_TRUE(h.WaitForEnd());
      EXPECT_EQ(h.destination().completed_total(), static_cast<int64_t>(plain.size()));
      EXPECT_TRUE(h.hook().bytes() == plain);
    }
  }
  EXPECT_TRUE(FolderEntries(folder.path()).empty());
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
}

// An empty second key is replaced by the default under EncryptAlg_V2 but stays empty under
// EncryptAlg_V1.
INSTANTIATE_TEST_SUITE_P(
    Table, DecipheredStream,
    ::testing::Values(
        StreamCipherCase{"second_mode_default_key", Vek::EncryptAlg_V2, "", true, wXfer::kDefaultDecryptionKey},
        StreamCipherCase{"second_mode_own_key", Vek::EncryptAlg_V2, "kb", true, "kb"},
        StreamCipherCase{"first_mode_empty_key", Vek::EncryptAlg_V1, "", true, ""},
        StreamCipherCase{"memory_stream_refused", Vek::EncryptAlg_V2, "kb", false, nullptr}));

}  // namespace
}  // namespace wxfer_test
