/*
 * Checks the plain records and pure functions that downloads are built from, with no server, file
 * or loop involved. The request record is tested for its defaults, its identity and the lifetime
 * it shares with its callback and save info. The interrupt reasons are tested as mappings: from
 * number to text, from reason and two flags to a resume kind, and from errno through a file error
 * to a reason. The mappings run as tables whose rows print their input on failure, so one bad row
 * does not hide the others. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wXfer {
namespace {

// Makes the callback's destruction visible to a test. The handlers stay empty because no download
// runs here; the counter belongs to the test and must outlive the callback.
class CountingCallback : public RepeatingCallBack {
 public:
  explicit CountingCallback(int* destroyed) : destroyed_(destroyed) {}
  ~CountingCallback() override { ++*destroyed_; }
  void OnDownloadStarted(const Vek::CStringT<wchar_t>&) override {}
  void OnDownloadProgress(const Vek::CStringT<wchar_t>&, int64_t, int64_t) override {}
  void OnDownloadResult(const Vek::CStringT<wchar_t>&, int32_t, int32_t) override {}

 private:
  int* destroyed_;
};

TEST(DownloadUrlParameters, FreshRecordDefaults) {
  DownloadUrlParameters params("http://127.0.0.1/f", L"/tmp/x/f.bin");
  EXPECT_EQ(params.method, "GET");
  EXPECT_TRUE(params.use_if_range);
  EXPECT_FALSE(params.send_validators);
  EXPECT_EQ(params.max_speed, -1);
  // A new record starts unowned; the first ref_auto_ptr brings the count to 1, as the lifetime
  // test below shows. This one lives on the stack, so it must not be handed to such a pointer.
  EXPECT_EQ(params.ref_count.load(), 0);
  EXPECT_FALSE(params.request_context.has_value());
  EXPECT_FALSE(params.download_kind.has_value());
  ASSERT_TRUE(params.save_info());
  EXPECT_EQ(params.save_info()->file_path.value(), "/tmp/x/f.bin");
  // -1 marks an end of the range as not set, since 0 is a valid first byte.
  EXPECT_EQ(params.save_info()->range_from, -1);
  EXPECT_EQ(params.save_info()->range_to, -1);
  EXPECT_EQ(params.offset(), 0);
  EXPECT_EQ(params.save_info()->file_offset, -1);
  EXPECT_EQ(params.encrypt_options.alg, Vek::EncryptAlg_None);
}

// The record has an identity before anyone gives it one: guid() answers the text of own_guid while
// id is empty, and id itself once it is set.
TEST(DownloadUrlParameters, GuidIsTheGuidTextUntilAnIdIsSet) {
  DownloadUrlParameters params("http://127.0.0.1/f", L"/tmp/f");
  const Vek::CStringT<wchar_t> first = params.guid();
  EXPECT_EQ(first, params.own_guid.GetStr(Vek::VekGUID::kFormatBraces));
  EXPECT_EQ(params.guid(), first);  // the same text on every call
  // guid() has already answered twice by now, so this also proves that an earlier answer does not
  // stick once an id is set.
  params.id = L"abc";
  EXPECT_EQ(params.guid(), Vek::CStringT<wchar_t>(L"abc"));
  // Same URL and path as the first record, yet another guid: the identity does not come from the
  // arguments.
  DownloadUrlParameters other("http://127.0.0.1/f", L"/tmp/f");
  EXPECT_NE(other.guid(), first);
}

TEST(DownloadUrlParameters, LastReferenceFreesTheRecordAndItsCallbackWhileTheSaveInfoLives) {
  int destroyed = 0;
  std::shared_ptr<DownloadSaveInfo> kept;
  {
    xqv::ref_auto_ptr<DownloadUrlParameters> params(new DownloadUrlParameters("http://127.0.0.1/", L"/tmp/f"));
    EXPECT_EQ(params->ref_count.load(), 1);
    // The temporary pointer is gone after this statement, which leaves the record as the only
    // owner of the callback.
    params->callback = xqv::ref_auto_ptr<RepeatingCallBack>(new CountingCallback(&destroyed));
    // Declared after params, so it is released first at the end of the block: the count goes from
    // 2 to 1, and then params takes it to 0.
    xqv::ref_auto_ptr<DownloadUrlParameters> second = params;
    EXPECT_EQ(params->ref_count.load(), 2);
    kept = params->save_info();
    // Written after kept was taken, so reading 42 through kept later proves that both are one
    // object and not a copy.
    params->save_info()->offset = 42;
  }
  // Exactly one: 0 would mean a leaked record or callback, 2 a double release.
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->offset, 42);
}

// One set end is enough to make a range explicit. The row {0, -1} guards the edge: a start of 0
// counts as set, so the test must be against -1 and not for a positive value.
TEST(DownloadSaveInfo, ExplicitRangeTable) {
  struct Case {
    int64_t from, to;
    bool explicit_range;
  };
  for (const Case& c : std::vector<Case>{{-1, -1, false}, {0, -1, true}, {-1, 9, true}, {5, 9, true}}) {
    DownloadSaveInfo info(L"/tmp/f");
    info.range_from = c.from;
    info.range_to = c.to;
    EXPECT_EQ(info.HasExplicitRange(), c.explicit_range) << c.from << "," << c.to;
  }
}

TEST(DownloadInterruptReasons, TextsTable) {
  struct Case {
    int value;
    const char* text;
  };
  // Numbers without a name, such as 4, 26 and 64, and the negative -1 must all fall back to the
  // same text instead of failing.
  const std::vector<Case> cases = {
      {0, "NONE"}, {1, "FILE_FAILED"}, {3, "FILE_NO_SPACE"}, {4, "Unknown error"}, {26, "Unknown error"},
      {38, "SERVER_CONTENT_LENGTH_MISMATCH"}, {55, "RANGE_NOT_Satisfiable"}, {63, "MAKE_DEC_FILE_STREAM_FAILED"},
      {64, "Unknown error"}, {-1, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadInterruptReasonToString(static_cast<DownloadInterruptReason>(c.value)), c.text) << c.value;
  }
}

TEST(DownloadInterruptReasons, ResumeKindTable) {
  struct Case {
    DownloadInterruptReason reason;
    bool restart, user;
    ResumeKind kind;
  };
  // In these rows the user flag turns a NOW into an ON_REQUEST, and the restart flag turns a
  // CONTINUE into a RESTART. Some reasons override the flags: a timeout continues even with
  // restart set, a file that is too short restarts even without it, and a user's cancel gives
  // RESUME_NONE.
  const std::vector<Case> cases = {
      {DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT, true, false, CONTINUE_ON_REQUEST},
      {DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT, false, false, RESTART_NOW},
      {DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT, false, true, RESTART_ON_REQUEST},
      {DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH, false, false, CONTINUE_NOW},
      {DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH, false, true, CONTINUE_ON_REQUEST},
      {DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH, true, false, RESTART_NOW},
      {DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED, false, false, CONTINUE_ON_REQUEST},
      {DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED, true, false, RESTART_ON_REQUEST},
      {DOWNLOAD_INTERRUPT_REASON_USER_CANCELED, true, true, RESUME_NONE},
      {DOWNLOAD_INTERRUPT_REASON_USER_CANCELED, false, false, RESUME_NONE},
      {DOWNLOAD_INTERRUPT_REASON_FILE_FAILED, false, false, RESTART_ON_REQUEST},
      {static_cast<DownloadInterruptReason>(44), false, false, CONTINUE_NOW},  // unnamed values resume by the flags
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResumeKindForReason(c.reason, c.restart, c.user), c.kind)
        << DownloadInterruptReasonToString(c.reason) << " " << c.restart << c.user;
  }
}

TEST(DownloadInterruptReasons, FileErrorsFromErrnoAndTheirReasons) {
  struct Case {
    int errno_value;
    FileError error;
    DownloadInterruptReason reason;
  };
  // The second step loses detail: ENOENT, EIO, EMFILE and EXDEV have four different file errors
  // but share the reason FILE_FAILED.
  const std::vector<Case> cases = {
      {EACCES, FILE_ERR_ACCESS_DENIED, DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
      {EROFS, FILE_ERR_ACCESS_DENIED, DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
      {EISDIR, FILE_ERR_ACCESS_DENIED, DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED},
      {ENOSPC, FILE_ERR_NO_SPACE, DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE},
      {EDQUOT, FILE_ERR_NO_SPACE, DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE},
      {ENAMETOOLONG, FILE_ERR_NAME_TOO_LONG, DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG},
      {EFBIG, FILE_ERR_TOO_LARGE, DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE},
      {ENOENT, FILE_ERR_NOT_FOUND, DOWNLOAD_INTERRUPT_REASON_FILE_FAILED},
      {EIO, FILE_ERR_IO, DOWNLOAD_INTERRUPT_REASON_FILE_FAILED},
      {EMFILE, FILE_ERR_TOO_MANY_OPEN, DOWNLOAD_INTERRUPT_REASON_FILE_FAILED},
      {EXDEV, FILE_ERR_FAILED, DOWNLOAD_INTERRUPT_REASON_FILE_FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileErrorFromErrno(c.errno_value), c.error) << c.errno_value;
    // Takes the expected error from the table, not the result of the line above, so a fault in one
    // mapping is not reported as a fault in the other.
    EXPECT_EQ(InterruptReasonFromFileError(c.error), c.reason) << c.errno_value;
  }
}

TEST(DownloadInterruptReasons, BytesPerSecond) {
  // An interval of 0 ms must not divide by zero; it counts as 1 ms, so 500 bytes give 500 * 1000 =
  // 500000.
  EXPECT_EQ(CalculateBytesPerSecond(Vek::TimeDelta::FromMilliseconds(0), 500), 500000);
  EXPECT_EQ(CalculateBytesPerSecond(Vek::TimeDelta::FromMilliseconds(500), 1000), 2000);
  // Counts beyond 4 GiB stay exact.
  EXPECT_EQ(CalculateBytesPerSecond(Vek::TimeDelta::FromSeconds(2), int64_t{10} << 32), int64_t{5} << 32);
}

TEST(DownloadCreateInfo, ConstructionDefaults) {
  auto save = std::make_shared<DownloadSaveInfo>(L"/tmp/f");
  DownloadCreateInfo info(Vek::Time::FromInternalValue(77), save);
  EXPECT_EQ(info.start_time.ToInternalValue(), 77);
  // Compares pointers: the create info shares the save info it was given.
  EXPECT_EQ(info.save_info, save);
  EXPECT_EQ(info.result, DOWNLOAD_INTERRUPT_REASON_NONE);
  EXPECT_EQ(info.range_support, kRangeSupportUnknown);
  EXPECT_EQ(info.method, "GET");
  EXPECT_EQ(info.aux_value, -1);
  EXPECT_TRUE(info.aux_flag_on);
  EXPECT_FALSE(info.download_parameters);
}

}  // namespace
}  // namespace wXfer
