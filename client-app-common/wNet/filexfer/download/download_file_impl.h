// The download file (`wXfer::DownloadFileImpl`): reads one or more input streams (one per requested
// range), optionally deciphers each piece, compares the bytes a resumed range repeats with what the
// partial file holds, writes the rest at its place in "<target>.crdownload", keeps the received
// slices, reports progress every 500 ms and the end of the data to its item, renames the file and
// hashes it.
//
// Threads: made on the main runner by the factory; from then on used only on
// "xfer_download_task_runner" (the file runner), where it must also be destroyed. The input
// streams' data-ready callbacks run on the delivering thread and only post tasks; everything the
// file reports goes to the item by tasks on "main.thread.runner" (done callbacks under the item's
// main key) or through the destination observer, whose bridges only post. Tasks hold the file's
// weak holder and do nothing once it is gone; the file's own keys (unique to this file object) are
// cancelled when it is destroyed.
//
// Completion: a download written in one piece ends complete only when its stream completed without
// error and, when the response announced a length, delivered that many bytes; a shorter stream
// ends with SERVER_CONTENT_LENGTH_MISMATCH.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "veklib/vek_time.h"
#include "vorltask/task.h"
#include "wNet/filexfer/download/download_file.h"
#include "wNet/filexfer/download/partial_file.h"

namespace Vek {
class IVorlDecFileStream;
}

namespace wXfer {

class InputStream;
class BytesData;

// The setting that holds the decryption key used for the second cipher mode when a download gives
// no second key, and its default.
inline constexpr const char* kDefaultDecryptionKeySetting = "xfer.default_decryption_key";
inline constexpr const char* kDefaultDecryptionKey = "502813967qdx";

class DownloadFileImpl : public DownloadFile {
 public:
  // Progress reports to the item, on the platform clock.
  static constexpr int64_t kUpdatePeriodMs = 500;
  // One read-and-write pass over a stream yields after this long.
  static constexpr int64_t kMaxPassMicros = 1'000'000;
  static constexpr uint32_t kDecryptBufferBytes = 0x8000;

  struct SourceStream {
    SourceStream(const Vek::CStringT<wchar_t>& guid, int64_t offset, int64_t write_offset,
                 std::shared_ptr<InputStream> input);
    // Limits a stream that would run into data already on disk.
    void TruncateLength(int64_t slice_offset, int64_t slice_bytes);
    int64_t RemainingToValidate() const;

    std::string task_key;
    Vek::CStringT<wchar_t> guid;
    int64_t offset = 0;        // where the stream's request starts in the resource
    int64_t length = 0;        // bytes from `offset` it may still write: 0 all that comes, -1 none
    int64_t write_offset = 0;  // where it starts writing in the file
    int64_t bytes_read = 0;    // bytes taken from the stream (validated and written)
    int64_t bytes_written = 0;
    int64_t raw_bytes_read = 0;  // bytes taken before deciphering
    bool finished = false;
    bool active = false;  // counted in the file's active streams (activated, not yet settled)
    int slice_index = 0;
    std::shared_ptr<InputStream> input;
  };

  DownloadFileImpl(const std::shared_ptr<DownloadSaveInfo>& save_info, const Vek::FilePath& default_directory,
                   std::shared_ptr<InputStream> stream, int download_id, const Vek::CStringT<wchar_t>& guid,
                   DownloadDestinationObserver* observer, const std::string& main_task_key);
  ~DownloadFileImpl() override;

  void Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                  const std::vector<ReceivedSlice>& received_slices) override;
  void SetEncryptOptions(const DownloadEncryptOptions& options) override;
  void SetExpectedSize(int64_t size) override { expected_size_ = size; }
  void AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) override;
  void RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) override;
  void RenameAndAnnotate(const Vek::FilePath& target, const std::string& annotation, const std::string& source_url,
                         RenameCompletionCallback done) override;
  void Detach() override { file_.detached = true; }
  void Cancel() override {
    file_.Discard();
    NoteOpenState();
  }
  void NoteFileLength(int64_t length) override;
  const Vek::FilePath& GetCurrentPath() const override { return file_.full_path; }
  // Also asked on the main runner (the item's release entry): answered from a flag the file runner
  // keeps, never from the handle itself.
  bool IsOpen() const override { return is_open_.load(std::memory_order_acquire); }
  void StopWriting() override;
  const std::string& GetIoTaskKey() const override { return io_task_key_; }
  void SetDiagnosticsRecord(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) override {
    diagnostics_ = std::move(record);
  }
  void CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) override;

  int64_t bytes_so_far() const { return file_.bytes_so_far; }
  const std::vector<ReceivedSlice>& received_slices() const { return received_slices_; }

 protected:
  virtual DownloadInterruptReason CheckAndWrite(int64_t offset, const char* data, size_t bytes_to_validate,
                                                size_t bytes_to_write);
  virtual DownloadInterruptReason StreamResult(SourceStream* stream);

 private:
  struct WeakHolder {
    DownloadFileImpl* file = nullptr;
  };

  bool IsSliced() const { return source_streams_.size() > 1 || !received_slices_.empty(); }
  void ActivateSourceStream(SourceStream* stream);
  void RequestCompletionNotification(SourceStream* stream);
  void StreamActive(SourceStream* stream);
  void PostStreamActive(SourceStream* stream, const char* name, int line);
  void DecryptPiece(std::unique_ptr<BytesData>& piece, uint32_t& size);
  bool SplitIncoming(SourceStream* stream, uint32_t size, size_t& validate, size_t& write) const;
  void RecordNewSlice(int64_t offset, int64_t bytes);
  void FinishSourceStream(SourceStream* stream);
  void SettleStream(SourceStream* stream, DownloadInterruptReason reason, int state, bool terminate);
  bool AllDataWritten() const;
  void ReportErrorWhenIdle(DownloadInterruptReason reason);
  void ReportAllDataSaved();
  void ReportProgress();
  void CancelRequest(int64_t offset);
  void ArmUpdateTimer();
  void StopUpdateTimer();
  void Rename(const Vek::FilePath& target, RenameCompletionCallback done);
  void OnRenameComplete(const Vek::FilePath& target, RenameCompletionCallback done, DownloadInterruptReason reason);
  void MarkFileFailed();
  void PostToMain(const char* name, int line, std::function<void()> body);
  void FreeDecryptingStream();
  void NoteOpenState() { is_open_.store(file_.IsOpen(), std::memory_order_release); }

  PartialFile file_;
  std::shared_ptr<DownloadSaveInfo> save_info_;
  std::unordered_map<int64_t, std::unique_ptr<SourceStream>> source_streams_;
  CancelRequestCallback cancel_request_;
  int64_t potential_file_length_ = -1;
  int64_t bytes_seen_ = 0;
  Vek::TimeTicks start_time_;
  int active_streams_ = 0;
  std::vector<ReceivedSlice> received_slices_;
  std::vector<ReceivedSlice> slices_to_download_;
  bool stopped_ = false;
  DownloadDestinationObserver* observer_ = nullptr;
  std::shared_ptr<vorltask::ITask> update_timer_;
  bool update_timer_posted_ = false;
  Vek::CStringT<wchar_t> guid_;
  std::string io_task_key_;
  std::string main_task_key_;
  std::string file_main_task_key_;
  std::shared_ptr<WeakHolder> weak_holder_;
  int64_t last_reported_bytes_ = -1;
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics_;
  DownloadEncryptOptions encrypt_options_;
  Vek::IVorlDecFileStream* decrypting_stream_ = nullptr;
  int64_t expected_size_ = 0;
  bool validation_logged_ = false;
  std::atomic<bool> is_open_{false};
};

}  // namespace wXfer
