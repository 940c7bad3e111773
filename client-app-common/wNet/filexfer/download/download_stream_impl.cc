/*
 * Delivers a download's bytes to a callback while acting as a file destination towards the shared
 * base. The base starts it through Initialize, passes each piece to CheckAndWrite and ends with
 * CloseDestination, which makes the closing call. Operations that would need a file answer through
 * tasks on the main runner, so callers need no special case for this mode.
 */
#include "wNet/filexfer/download/download_stream_impl.h"

#include <utility>

namespace wXfer {

DownloadStreamImpl::DownloadStreamImpl(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                       const Vek::FilePath& /*default_directory*/, std::shared_ptr<InputStream> stream,
                                       int /*download_id*/, const Vek::CStringT<wchar_t>& guid,
                                       DownloadDestinationObserver* observer, const std::string& main_task_key)
    : DownloadDestinationBase(save_info, std::move(stream), guid, observer, main_task_key, "io") {
  // Only remembered so that GetCurrentPath has an answer; no file is opened there.
  if (save_info_ != nullptr) full_path_ = save_info_->file_path;
}

void DownloadStreamImpl::Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                                    const std::vector<ReceivedSlice>& received_slices) {
  BeginInitialize("DownloadStreamImpl::Timer", std::move(cancel_request), received_slices);
  // Set before the done callback is passed on, so a callback that asks IsOpen sees true. The
  // release store pairs with the acquire load there.
  open_.store(true, std::memory_order_release);
  // Deciphered in memory; alg 0 frees any earlier stream.
  FinishInitialize(std::move(done), MakeDecryptingStream(encrypt_options_, nullptr, expected_size_, decrypting_stream_));
}

void DownloadStreamImpl::AddInputStream(std::shared_ptr<InputStream> /*stream*/, int64_t /*offset*/) {}

DownloadInterruptReason DownloadStreamImpl::CheckAndWrite(int64_t position, const char* data, size_t bytes_to_skip,
                                                          size_t bytes_to_write) {
  // A piece made up entirely of repeated bytes stops here, so the hook gets no empty data call.
  if (bytes_to_write == 0) return DOWNLOAD_INTERRUPT_REASON_NONE;
  update_timer_.Arm();
  if (save_info_ != nullptr && save_info_->stream_hook) {
    // Pointer and position both move past the repeated bytes: a piece at 1000 with 200 to skip and
    // 300 to write arrives as 300 bytes at position 1200.
    save_info_->stream_hook(data + bytes_to_skip, static_cast<uint32_t>(bytes_to_write),
                            position + static_cast<int64_t>(bytes_to_skip), kHookData);
  }
  return DOWNLOAD_INTERRUPT_REASON_NONE;
}

bool DownloadStreamImpl::CloseDestination(bool completed) {
  // An unfinished download closes without the final call, so the hook's owner must not read
  // silence as the end of the data.
  if (completed && save_info_ != nullptr && save_info_->stream_hook) {
    save_info_->stream_hook(nullptr, 0, bytes_seen(), kHookEnd);
  }
  return true;
}

void DownloadStreamImpl::Cancel() {
  open_.store(false, std::memory_order_release);
  ClearDataReadyCallbacks();
}

void DownloadStreamImpl::RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) {
  // Posted instead of called directly, so done runs on the main runner after this method's work is
  // handed off. It gets the target back, while full_path_ keeps its value.
  PostToMain("RenameAndUniquify no-op", __LINE__,
             [done = std::move(done), target] { done(DOWNLOAD_INTERRUPT_REASON_NONE, target); });
}

void DownloadStreamImpl::RenameAndAnnotate(const Vek::FilePath& target, const std::string& /*annotation*/,
                                           const std::string& /*source_url*/, RenameCompletionCallback done) {
  PostToMain("RenameAndAnnotate no-op", __LINE__,
             [done = std::move(done), target] { done(DOWNLOAD_INTERRUPT_REASON_NONE, target); });
}

void DownloadStreamImpl::CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) {
  PostToMain("CalFileSha256 stream mode", __LINE__, [done = std::move(done)] { done(Vek::CStringT<wchar_t>()); });
}

}  // namespace wXfer
