// The stream-mode destination of a download (`wXfer::DownloadStreamImpl`): instead of a file, the
// bytes go to the save info's stream hook, in order, deciphered first when the download asks for
// it; nothing is written to disk and nothing is held beyond the piece being handed on. It reads its
// input stream, reports progress every 500 ms and the end of the data to its item in the loop every
// destination shares (download_destination_base.h), with the bytes handed to the hook in place of
// the bytes on disk.
//
// The hook is called on the file runner as (data, length, position of the first byte, 0) for each
// piece, and once at the end as (null, 0, total bytes handed on, 1). Bytes a resumed range repeats
// (the save info's file offset beyond its offset) are skipped, not compared: there is nothing to
// compare them with.
//
// A stream destination takes exactly one input stream: AddInputStream drops every further one, so
// such a download is never split into parallel requests (CanDownloadInParallel). Renames succeed
// without touching anything, and the hash is the empty text.
//
// The hook's data is untrusted until the final call: an enciphered download whose bytes turn out
// altered, cut or wrongly keyed ends with SERVER_BAD_CONTENT instead, without the final call.
//
// Threads: as every destination (download_destination_base.h): used and destroyed on
// "xfer_download_task_runner", the hook called there; IsOpen may be asked on the main runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/download/download_destination_base.h"

namespace wXfer {

class DownloadStreamImpl final : public DownloadDestinationBase {
 public:
  // The last argument of the hook: a piece of data, or the end of the download.
  static constexpr int32_t kHookData = 0;
  static constexpr int32_t kHookEnd = 1;

  // The same arguments as DownloadFileImpl; `default_directory` and `download_id` are not used.
  DownloadStreamImpl(const std::shared_ptr<DownloadSaveInfo>& save_info, const Vek::FilePath& default_directory,
                     std::shared_ptr<InputStream> stream, int download_id, const Vek::CStringT<wchar_t>& guid,
                     DownloadDestinationObserver* observer, const std::string& main_task_key);

  void Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                  const std::vector<ReceivedSlice>& received_slices) override;
  // Drops the input: a stream destination takes one stream only.
  void AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) override;
  void RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) override;
  void RenameAndAnnotate(const Vek::FilePath& target, const std::string& annotation, const std::string& source_url,
                         RenameCompletionCallback done) override;
  void Detach() override { open_.store(false, std::memory_order_release); }
  void Cancel() override;
  const Vek::FilePath& GetCurrentPath() const override { return full_path_; }
  bool IsOpen() const override { return open_.load(std::memory_order_acquire); }
  // Answers the empty text: nothing is kept to hash.
  void CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) override;

 protected:
  // Hands the new bytes to the hook; the repeated ones are skipped, not compared: there is nothing
  // to compare them with.
  DownloadInterruptReason CheckAndWrite(int64_t position, const char* data, size_t bytes_to_skip,
                                        size_t bytes_to_write) override;
  int64_t BytesSoFar() const override { return bytes_seen(); }
  // Received slices never shorten the one stream.
  bool IsSliced() const override { return false; }
  // With all data, the hook's final call.
  bool CloseDestination(bool completed) override;

 private:
  Vek::FilePath full_path_;
  std::atomic<bool> open_{false};
};

}  // namespace wXfer
