// The stream-mode destination of a download (`wXfer::DownloadStreamImpl`): instead of a file, the
// bytes go to the save info's stream hook, in order, deciphered first when the download asks for
// it; nothing is written to disk and nothing is held beyond the piece being handed on. It reads its
// input stream, reports progress every 500 ms and the end of the data to its item, as the download
// file does (download_file_impl.h), with the bytes handed to the hook in place of the bytes on disk.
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
// Threads: made on the main runner by the factory, then used and destroyed only on
// "xfer_download_task_runner". The input's data-ready and completion callbacks only post tasks;
// results go to the item by tasks on "main.thread.runner" (under the item's main key) or through the
// destination observer's bridges. Tasks hold the stream's weak holder and carry a key of this
// object ("<guid>@io=<n>", one n per stream object), which it cancels when it goes; IsOpen may be
// asked on the main runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/download/destination_support.h"
#include "wNet/filexfer/download/download_file.h"

namespace Vek {
class IVorlDecFileStream;
}

namespace wXfer {

class InputStream;
class BytesData;

class DownloadStreamImpl final : public DownloadFile {
 public:
  // One read pass over the stream yields after this long.
  static constexpr int64_t kMaxPassMicros = 1'000'000;
  // The last argument of the hook: a piece of data, or the end of the download.
  static constexpr int32_t kHookData = 0;
  static constexpr int32_t kHookEnd = 1;

  // The same arguments as DownloadFileImpl; `default_directory` and `download_id` are not used.
  DownloadStreamImpl(const std::shared_ptr<DownloadSaveInfo>& save_info, const Vek::FilePath& default_directory,
                     std::shared_ptr<InputStream> stream, int download_id, const Vek::CStringT<wchar_t>& guid,
                     DownloadDestinationObserver* observer, const std::string& main_task_key);
  ~DownloadStreamImpl() override;

  void Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                  const std::vector<ReceivedSlice>& received_slices) override;
  void SetEncryptOptions(const DownloadEncryptOptions& options) override { encrypt_options_ = options; }
  void SetExpectedSize(int64_t size) override { expected_size_ = size; }
  // Drops the input: a stream destination takes one stream only.
  void AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) override;
  void RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) override;
  void RenameAndAnnotate(const Vek::FilePath& target, const std::string& annotation, const std::string& source_url,
                         RenameCompletionCallback done) override;
  void Detach() override { open_.store(false, std::memory_order_release); }
  void Cancel() override;
  void NoteFileLength(int64_t length) override;
  const Vek::FilePath& GetCurrentPath() const override { return full_path_; }
  bool IsOpen() const override { return open_.load(std::memory_order_acquire); }
  void StopWriting() override;
  const std::string& GetIoTaskKey() const override { return io_task_key_; }
  void SetDiagnosticsRecord(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) override {
    diagnostics_ = std::move(record);
  }
  // Answers the empty text: nothing is kept to hash.
  void CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) override;

  int64_t bytes_seen() const { return bytes_seen_; }

 private:
  struct SourceStream {
    int64_t offset = 0;        // where the stream's request starts in the resource
    int64_t length = 0;        // bytes from `offset` it may still hand on: 0 all that comes, -1 none
    int64_t write_offset = 0;  // the first byte handed on; earlier bytes are skipped
    int64_t bytes_read = 0;    // bytes taken from the input (skipped and handed on)
    int64_t bytes_written = 0;
    int64_t raw_bytes_read = 0;  // bytes taken before deciphering
    bool finished = false;
    bool active = false;  // activated and not yet settled
    std::shared_ptr<InputStream> input;
  };
  struct WeakHolder {
    DownloadStreamImpl* stream = nullptr;
  };

  void ActivateSourceStream();
  void RequestCompletionNotification();
  // Posts a pass over the stream to the file runner; it does nothing once the stream is gone. Any
  // thread.
  static void PostStreamActive(const std::weak_ptr<WeakHolder>& holder, const std::string& key, const char* name,
                               int line);
  void StreamActive();
  void CheckAndWrite(int64_t position, const char* data, size_t bytes_to_skip, size_t bytes_to_write);
  void SettleStream(DownloadInterruptReason reason, int state, bool terminate);
  bool AllDataWritten() const;
  void ReportErrorWhenIdle(DownloadInterruptReason reason);
  void ReportAllDataSaved();
  void ReportProgress();
  void CancelRequest(int64_t offset);
  void PostToMain(const char* name, int line, std::function<void()> body);

  std::shared_ptr<DownloadSaveInfo> save_info_;
  Vek::FilePath full_path_;
  std::unique_ptr<SourceStream> stream_;
  CancelRequestCallback cancel_request_;
  int64_t potential_file_length_ = -1;
  int64_t bytes_seen_ = 0;
  Vek::TimeTicks start_time_;
  int active_streams_ = 0;
  std::vector<ReceivedSlice> received_slices_;
  bool stopped_ = false;
  std::atomic<bool> open_{false};
  DownloadDestinationObserver* observer_ = nullptr;
  ProgressTimer update_timer_;
  Vek::CStringT<wchar_t> guid_;
  std::string io_task_key_;
  std::string main_task_key_;
  std::shared_ptr<WeakHolder> weak_holder_;
  int64_t last_reported_bytes_ = -1;
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics_;
  DownloadEncryptOptions encrypt_options_;
  Vek::IVorlDecFileStream* decrypting_stream_ = nullptr;
  int64_t expected_size_ = 0;
};

}  // namespace wXfer
