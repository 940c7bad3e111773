// What the two download destinations (the partial file, download_file_impl.h, and the stream
// hook, download_stream_impl.h) do alike (`wXfer::DownloadDestinationBase`): they read their input
// streams in the same loop, decipher each piece when the download is enciphered, split a piece into
// bytes a resumed range repeats and bytes that are new, settle a stream when it ends, report their
// progress every 500 ms and the end of the data to the item, and follow the same task discipline.
// A destination only says where the new bytes go (CheckAndWrite), what counts as its bytes so far,
// whether it keeps received slices, and what ends it (CloseDestination).
//
// Completion: a download written in one piece ends complete only when its stream completed without
// error, its cipher stream (if any) ended whole, and, when the response announced a length, it
// delivered that many bytes; a shorter stream ends with SERVER_CONTENT_LENGTH_MISMATCH. A piece the
// cipher stream refuses (altered, cut or wrongly keyed) ends the download with SERVER_BAD_CONTENT.
//
// Threads: made on the main runner by the factory; from then on used only on
// "xfer_download_task_runner" (the file runner), where it must also be destroyed. The input
// streams' data-ready and completion callbacks run on the delivering thread and only post tasks;
// everything the destination reports goes to the item by tasks on "main.thread.runner" (done
// callbacks under the item's main key) or through the destination observer, whose bridges only
// post. Tasks hold the destination's weak holder and do nothing once it is gone; the destination's
// own keys (unique to this object) are cancelled when it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/download/destination_support.h"
#include "wNet/filexfer/download/download_file.h"

namespace Vek {
class IVorlDecFileStream;
}

namespace wXfer {

class InputStream;
class BytesData;

class DownloadDestinationBase : public DownloadFile {
 public:
  // Progress reports to the item, on the platform clock.
  static constexpr int64_t kUpdatePeriodMs = ProgressTimer::kPeriodMs;
  // One read-and-write pass over a stream yields after this long.
  static constexpr int64_t kMaxPassMicros = 1'000'000;

  struct SourceStream {
    SourceStream(int64_t offset, int64_t write_offset, std::shared_ptr<InputStream> input);
    // Limits a stream that would run into data already received.
    void TruncateLength(int64_t slice_offset, int64_t slice_bytes);
    int64_t RemainingToValidate() const;

    int64_t offset = 0;        // where the stream's request starts in the resource
    int64_t length = 0;        // bytes from `offset` it may still write: 0 all that comes, -1 none
    int64_t write_offset = 0;  // where it starts writing
    int64_t bytes_read = 0;    // bytes taken from the stream (validated and written)
    int64_t bytes_written = 0;
    int64_t raw_bytes_read = 0;  // bytes taken before deciphering
    bool finished = false;
    bool active = false;  // counted in the active streams (activated, not yet settled)
    int slice_index = 0;
    std::shared_ptr<InputStream> input;
  };

  ~DownloadDestinationBase() override;

  void SetEncryptOptions(const DownloadEncryptOptions& options) override { encrypt_options_ = options; }
  void SetExpectedSize(int64_t size) override { expected_size_ = size; }
  void NoteFileLength(int64_t length) override;
  void StopWriting() override;
  const std::string& GetIoTaskKey() const override { return io_task_key_; }
  void SetDiagnosticsRecord(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) override {
    diagnostics_ = std::move(record);
  }

  const std::vector<ReceivedSlice>& received_slices() const { return received_slices_; }
  // Bytes written (or handed on) by this destination object.
  int64_t bytes_seen() const { return bytes_seen_; }

 protected:
  // The first source stream starts at the save info's offset and writes from its file offset (when
  // that is 0 or more). `key_label` names this kind of destination in its io task key
  // ("<guid>@<key_label>=<serial>").
  DownloadDestinationBase(const std::shared_ptr<DownloadSaveInfo>& save_info, std::shared_ptr<InputStream> stream,
                          const Vek::CStringT<wchar_t>& guid, DownloadDestinationObserver* observer,
                          const std::string& main_task_key, const char* key_label);

  // Where the new bytes go: `bytes_to_validate` bytes at `offset` repeat what was received before,
  // the `bytes_to_write` after them are new.
  virtual DownloadInterruptReason CheckAndWrite(int64_t offset, const char* data, size_t bytes_to_validate,
                                                size_t bytes_to_write) = 0;
  // How a stream that completed ended.
  virtual DownloadInterruptReason StreamResult(SourceStream* stream);
  // The count reported to the item: the partial file's bytes, or the bytes handed on.
  virtual int64_t BytesSoFar() const = 0;
  // Whether received slices shape the streams (several streams, or a restored sliced download).
  virtual bool IsSliced() const { return source_streams_.size() > 1 || !received_slices_.empty(); }
  // The destination is done: with all data (`completed`) or after an error. Answers whether what
  // it holds was closed cleanly.
  virtual bool CloseDestination(bool completed) = 0;

  // The first steps of Initialize: the progress timer (`timer_name`), the cancel callback, the
  // received slices and, for a sliced download, the holes still to fetch.
  void BeginInitialize(const char* timer_name, CancelRequestCallback cancel_request,
                       const std::vector<ReceivedSlice>& received_slices);
  // The last: `done` gets `reason` on the main runner; with NONE, progress starts and every source
  // stream is read.
  void FinishInitialize(InitializeCallback done, DownloadInterruptReason reason);
  // Takes one more stream at `offset` (none when one for that offset exists), read at once when
  // `read_now`.
  void AddSourceStream(std::shared_ptr<InputStream> stream, int64_t offset, bool read_now);
  bool AllDataWritten() const;
  void CancelRequest(int64_t offset);
  void ClearDataReadyCallbacks();
  void ReportProgress();
  void PostToMain(const char* name, int line, std::function<void()> body);

  std::shared_ptr<DownloadSaveInfo> save_info_;
  std::unordered_map<int64_t, std::unique_ptr<SourceStream>> source_streams_;
  std::vector<ReceivedSlice> received_slices_;
  ProgressTimer update_timer_;
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics_;
  DownloadEncryptOptions encrypt_options_;
  Vek::IVorlDecFileStream* decrypting_stream_ = nullptr;
  int64_t expected_size_ = 0;
  Vek::CStringT<wchar_t> guid_;

 private:
  struct WeakHolder {
    DownloadDestinationBase* destination = nullptr;
  };

  void ActivateSourceStream(SourceStream* stream);
  void RequestCompletionNotification(SourceStream* stream);
  // Posts a pass over `stream` to the file runner; it does nothing once the destination is gone or
  // the stream finished. Any thread.
  static void PostStreamActive(const std::weak_ptr<WeakHolder>& holder, SourceStream* stream, const std::string& key,
                               const char* name, int line);
  void StreamActive(SourceStream* stream);
  bool SplitIncoming(SourceStream* stream, uint32_t size, size_t& validate, size_t& write) const;
  void RecordNewSlice(int64_t offset, int64_t bytes);
  void FinishSourceStream(SourceStream* stream);
  void SettleStream(SourceStream* stream, DownloadInterruptReason reason, int state, bool terminate);
  void ReportErrorWhenIdle(DownloadInterruptReason reason);
  void ReportAllDataSaved();

  CancelRequestCallback cancel_request_;
  int64_t potential_file_length_ = -1;
  int64_t bytes_seen_ = 0;
  Vek::TimeTicks start_time_;
  int active_streams_ = 0;
  std::vector<ReceivedSlice> slices_to_download_;
  bool stopped_ = false;
  DownloadDestinationObserver* observer_ = nullptr;
  std::string io_task_key_;
  std::string main_task_key_;
  std::string own_main_task_key_;
  std::shared_ptr<WeakHolder> weak_holder_;
  int64_t last_reported_bytes_ = -1;
};

}  // namespace wXfer
