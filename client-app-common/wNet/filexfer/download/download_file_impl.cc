/*
 * Works out how much of a download is already held, opens the partial file there, and then checks
 * and writes the pieces the shared reading loop hands over. Initialize must come first: it sets
 * the file's path and position, and its last step starts the reading. From then on the base calls
 * CheckAndWrite for the pieces and CloseDestination at the end. Steps here that may open or close
 * the file are followed by NoteOpenState, because IsOpen answers from that copied flag. Rename and
 * hash results are computed on the calling runner and posted to the main one.
 */
#include "wNet/filexfer/download/download_file_impl.h"

#include <algorithm>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/request/helpers/file_helpers.h"

namespace wXfer {

namespace {

constexpr std::string_view kPartialSuffix = ".crdownload";

}  // namespace

// Without save info both move options are false. The directory and the download id are not used.
DownloadFileImpl::DownloadFileImpl(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                   const Vek::FilePath& /*default_directory*/, std::shared_ptr<InputStream> stream,
                                   int /*download_id*/, const Vek::CStringT<wchar_t>& guid,
                                   DownloadDestinationObserver* observer, const std::string& main_task_key)
    : DownloadDestinationBase(save_info, std::move(stream), guid, observer, main_task_key, "file_io"),
      file_(save_info != nullptr && save_info->move_first, save_info != nullptr && save_info->always_move) {}

void DownloadFileImpl::Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                                  const std::vector<ReceivedSlice>& received_slices) {
  BeginInitialize("DownloadFileImpl::Timer", std::move(cancel_request), received_slices);
  // A finished last slice fixes the length of the whole file: one at offset 100 with 50 bytes
  // gives 150. BeginInitialize has to run before this, as it takes over the slices.
  if (!received_slices_.empty() && received_slices_.back().finished) {
    NoteFileLength(received_slices_.back().offset + received_slices_.back().received_size);
  }
  int64_t bytes_so_far = 0;
  int64_t slices_end = 0;
  if (IsSliced()) {
    // The sum and the furthest end differ when there are holes: slices of 100 bytes at 0 and 50
    // bytes at 500 give 150 bytes so far and an end of 550.
    for (const ReceivedSlice& slice : received_slices_) {
      bytes_so_far += slice.received_size;
      slices_end = std::max(slices_end, slice.offset + slice.received_size);
    }
  } else if (save_info_ != nullptr) {
    // A negative file offset means none was given, so the request's own offset counts as the bytes
    // already held.
    bytes_so_far = save_info_->file_offset >= 0 ? save_info_->file_offset : save_info_->offset;
  }

  // This result stands when there is no save info or no path; no file is opened then.
  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
  Vek::FilePath partial;
  if (save_info_ != nullptr && !save_info_->file_path.empty()) {
    partial = Vek::FilePath(save_info_->file_path.value() + std::string(kPartialSuffix));
    file_.full_path = partial;
    file_.bytes_so_far = bytes_so_far;
    file_.has_slices = IsSliced();
    file_.slices_end = slices_end;
    reason = file_.Initialize();
    NoteOpenState();
  }
  // A cipher stream that can't be made replaces the file's result, while a successful one leaves
  // an earlier open failure in place. The encrypt options and the expected size are read here, so
  // they must be set before Initialize.
  if (encrypt_options_.alg != Vek::EncryptAlg_None) {
    const DownloadInterruptReason made =
        MakeDecryptingStream(encrypt_options_, &partial.value(), expected_size_, decrypting_stream_);
    if (made != DOWNLOAD_INTERRUPT_REASON_NONE) reason = made;
  }
  FinishInitialize(std::move(done), reason);
}

void DownloadFileImpl::AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) {
  // With all data written, a further range has nothing to fetch, so its request is cancelled.
  if (AllDataWritten()) {
    CancelRequest(offset);
    return;
  }
  if (source_streams_.count(offset) != 0) return;  // a stream for that offset exists: the new one is dropped
  // A download that began as one stream has no slices yet. What it has written becomes an
  // unfinished slice at 0, for example 1000 bytes as {0, 1000}, before the second stream is added,
  // so that those bytes are counted among the received ranges.
  if (received_slices_.empty() && file_.bytes_so_far > 0) {
    (void)MergeReceivedSlice(ReceivedSlice{0, file_.bytes_so_far, false}, received_slices_);
  }
  // While the file is not open the stream is only stored; FinishInitialize starts the reading of
  // stored streams once opening succeeds.
  AddSourceStream(std::move(stream), offset, file_.IsOpen());
}

// A piece at offset 100 with 30 bytes to validate and 70 to write is compared with the file at 100
// to 129, then its remaining 70 bytes are written from 130.
DownloadInterruptReason DownloadFileImpl::CheckAndWrite(int64_t offset, const char* data, size_t bytes_to_validate,
                                                        size_t bytes_to_write) {
  if (bytes_to_validate > 0) {
    // Logged once per object, since a long repeated range can arrive in many pieces.
    if (!validation_logged_) {
      validation_logged_ = true;
      WLOG(3, "2QwMYnAAQ7s",
           << "validate guid=" << Vek::WideToUtf8(guid_.view()) << " offset=" << offset
           << " bytes_to_validate=" << bytes_to_validate);
    }
    // A mismatch returns before the write, so no new byte of this piece lands after data that
    // differs.
    if (!file_.MatchesAt(offset, data, bytes_to_validate)) return DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH;
  }
  if (bytes_to_write == 0) return DOWNLOAD_INTERRUPT_REASON_NONE;
  // The progress timer is armed only for new bytes; a piece that merely repeats old data does not
  // arm it.
  update_timer_.Arm();
  return file_.WriteAt(offset + static_cast<int64_t>(bytes_to_validate), data + bytes_to_validate, bytes_to_write);
}

// The file is closed the same way after success and after an error; the result tells whether
// closing worked.
bool DownloadFileImpl::CloseDestination(bool /*completed*/) {
  const bool closed = file_.Close();
  NoteOpenState();
  return closed;
}

void DownloadFileImpl::RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) {
  Rename(target, std::move(done));
}

void DownloadFileImpl::RenameAndAnnotate(const Vek::FilePath& target, const std::string& /*annotation*/,
                                         const std::string& /*source_url*/, RenameCompletionCallback done) {
  Rename(target, std::move(done));
}

// Both public renames end here, and the target is handed to the partial file as given.
void DownloadFileImpl::Rename(const Vek::FilePath& target, RenameCompletionCallback done) {
  const DownloadInterruptReason reason = file_.MoveTo(target);
  NoteOpenState();
  Vek::FilePath path;
  // After a failed move the streams' data-ready callbacks are cleared, so arriving data starts no
  // further passes. The caller gets the reason with an empty path.
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    MarkDestinationFailed(diagnostics_);
    ReportProgress();
    ClearDataReadyCallbacks();
  } else {
    path = target;
  }
  // Reason and path are captured by value because the callback runs later on the main runner,
  // after this call has returned.
  PostToMain("OnRenameComplete", __LINE__, [done = std::move(done), reason, path] { done(reason, path); });
}

void DownloadFileImpl::CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) {
  std::string hex;
  // A return of 0 means the hash failed; clearing the text makes sure the callback gets an empty
  // string. The whole file is read within this call, so other work on this runner waits for it.
  if (QV_webservice::FileSha256Hex(file_.full_path.value(), hex) == 0) hex.clear();
  const Vek::CStringT<wchar_t> hash(Vek::Utf8ToWide(hex));
  PostToMain("CalFileSha256", __LINE__, [done = std::move(done), hash] { done(hash); });
}

}  // namespace wXfer
