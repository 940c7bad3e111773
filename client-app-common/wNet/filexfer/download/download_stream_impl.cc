#include "wNet/filexfer/download/download_stream_impl.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "veklib/utf8.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// Each stream object's task key carries a serial of its own, so a stream going away never cancels
// the work of its item or of the next destination of the same download.
std::atomic<uint64_t> g_stream_serial{0};

}  // namespace

DownloadStreamImpl::DownloadStreamImpl(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                       const Vek::FilePath& /*default_directory*/, std::shared_ptr<InputStream> stream,
                                       int /*download_id*/, const Vek::CStringT<wchar_t>& guid,
                                       DownloadDestinationObserver* observer, const std::string& main_task_key)
    : save_info_(save_info),
      stream_(std::make_unique<SourceStream>()),
      observer_(observer),
      guid_(guid),
      main_task_key_(main_task_key),
      weak_holder_(std::make_shared<WeakHolder>()) {
  weak_holder_->stream = this;
  io_task_key_ = Vek::WideToUtf8(guid_.view()) + "@io=" +
                 std::to_string(g_stream_serial.fetch_add(1, std::memory_order_relaxed) + 1);
  if (save_info_ != nullptr) {
    full_path_ = save_info_->file_path;
    stream_->offset = save_info_->offset;
    stream_->write_offset = save_info_->file_offset >= 0 ? save_info_->file_offset : save_info_->offset;
  }
  stream_->input = std::move(stream);
}

DownloadStreamImpl::~DownloadStreamImpl() {
  FreeDecryptingStream(decrypting_stream_);
  if (stream_->input != nullptr) stream_->input->ClearDataReadyCallback();
  update_timer_.Stop();
  CancelXferTasks(io_task_key_);
  weak_holder_->stream = nullptr;
  weak_holder_.reset();
}

void DownloadStreamImpl::PostToMain(const char* name, int line, std::function<void()> body) {
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), main_task_key_,
                     std::move(body));
}

void DownloadStreamImpl::NoteFileLength(int64_t length) {
  potential_file_length_ = potential_file_length_ == -1 ? length : std::min(potential_file_length_, length);
}

void DownloadStreamImpl::Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                                    const std::vector<ReceivedSlice>& received_slices) {
  update_timer_.Make(::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadStreamImpl::Timer"), io_task_key_, [this] {
    // Stopped before the stream goes (destruction runs on this runner).
    if (update_timer_.made()) ReportProgress();
  });
  cancel_request_ = std::move(cancel_request);
  received_slices_ = received_slices;
  open_.store(true, std::memory_order_release);
  start_time_ = Vek::TimeTicks::Now();
  // Deciphered in memory; alg 0 frees any earlier stream.
  const DownloadInterruptReason reason =
      MakeDecryptingStream(encrypt_options_, nullptr, expected_size_, decrypting_stream_);
  ReportProgress();
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) MarkDestinationFailed(diagnostics_);
  PostToMain("stream initialize success", __LINE__, [done, reason] { done(reason, 0); });
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) return;
  // Progress (and with it the item's stall watchdog) runs from here, also while no byte comes.
  update_timer_.Arm();
  ActivateSourceStream();
}

void DownloadStreamImpl::AddInputStream(std::shared_ptr<InputStream> /*stream*/, int64_t /*offset*/) {}

void DownloadStreamImpl::ActivateSourceStream() {
  if (stream_->input != nullptr) stream_->input->Initialize();
  RequestCompletionNotification();
  ++active_streams_;
  stream_->active = true;
  StreamActive();
}

void DownloadStreamImpl::PostStreamActive(const std::weak_ptr<WeakHolder>& holder, const std::string& key,
                                          const char* name, int line) {
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), key, [holder] {
    std::shared_ptr<WeakHolder> strong = holder.lock();
    if (strong != nullptr && strong->stream != nullptr) strong->stream->StreamActive();
  });
}

void DownloadStreamImpl::RequestCompletionNotification() {
  if (stream_->input == nullptr) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  const std::string key = io_task_key_;
  // Called where the input completes: it only posts.
  stream_->input->RegisterCompletionCallback([holder, key](int /*status*/) {
    PostStreamActive(holder, key, "DownloadStreamImpl::StreamActive drain_and_finalize", __LINE__);
  });
}

void DownloadStreamImpl::StreamActive() {
  SourceStream* stream = stream_.get();
  if (stopped_ || stream->input == nullptr || stream->finished) return;
  const Vek::TimeTicks start = Vek::TimeTicks::Now();
  bool terminate = false;
  InputStream::StreamState state = InputStream::EMPTY;
  do {
    std::unique_ptr<BytesData> piece;
    uint32_t size = 0;
    uint32_t raw_size = 0;
    state = ReadDownloadPiece(stream->input.get(), decrypting_stream_, piece, size, raw_size);
    switch (state) {
      case InputStream::EMPTY:
        terminate = stream->length == -1;
        break;
      case InputStream::HAS_DATA: {
        // How much of the piece is skipped (a resumed range repeats it) and how much goes on.
        size_t skip = 0;
        size_t write = size;
        if (stream->length == -1) {
          write = 0;
          terminate = true;
        } else {
          const int64_t to_skip = stream->write_offset - stream->offset - stream->bytes_read;
          skip = static_cast<size_t>(std::clamp<int64_t>(to_skip, 0, static_cast<int64_t>(size)));
          write = size - skip;
          if (stream->length != 0 && stream->bytes_read + static_cast<int64_t>(size) > stream->length) {
            write = static_cast<size_t>(std::max<int64_t>(0, stream->length - stream->bytes_read - static_cast<int64_t>(skip)));
            terminate = true;
          }
        }
        if (piece != nullptr && size > 0) {
          CheckAndWrite(stream->offset + stream->bytes_read, piece->data(), skip, write);
          bytes_seen_ += static_cast<int64_t>(write);
        }
        stream->bytes_read += size;
        stream->raw_bytes_read += raw_size;
        stream->bytes_written += static_cast<int64_t>(write);
        break;
      }
      case InputStream::WAIT_FOR_COMPLETION:
        RequestCompletionNotification();
        break;
      case InputStream::COMPLETE:
        break;
    }
  } while (state == InputStream::HAS_DATA && !terminate &&
           (Vek::TimeTicks::Now() - start).InMicroseconds() <= kMaxPassMicros);

  if (state == InputStream::HAS_DATA && !terminate) {
    PostStreamActive(weak_holder_, io_task_key_, "DownloadStreamImpl::StreamActive HasData", __LINE__);
  } else if (state == InputStream::EMPTY && !terminate) {
    std::weak_ptr<WeakHolder> holder = weak_holder_;
    const std::string key = io_task_key_;
    // Runs on the thread that delivers data: it only posts.
    stream->input->RegisterDataReadyCallback(
        [holder, key] { PostStreamActive(holder, key, "DownloadStreamImpl::StreamActive HasData", __LINE__); });
  }
  if (state == InputStream::COMPLETE) {
    const DownloadInterruptReason reason = stream->input->GetCompletionStatus();
    ReportProgress();
    SettleStream(reason, InputStream::COMPLETE, false);
  } else {
    SettleStream(DOWNLOAD_INTERRUPT_REASON_NONE, state, terminate);
  }
}

void DownloadStreamImpl::CheckAndWrite(int64_t position, const char* data, size_t bytes_to_skip,
                                       size_t bytes_to_write) {
  if (bytes_to_write == 0) return;
  update_timer_.Arm();
  if (save_info_ != nullptr && save_info_->stream_hook) {
    save_info_->stream_hook(data + bytes_to_skip, static_cast<uint32_t>(bytes_to_write),
                            position + static_cast<int64_t>(bytes_to_skip), kHookData);
  }
}

void DownloadStreamImpl::SettleStream(DownloadInterruptReason reason, int state, bool terminate) {
  SourceStream* stream = stream_.get();
  if (reason == DOWNLOAD_INTERRUPT_REASON_NONE && state != InputStream::COMPLETE && !terminate) return;
  if (stream->input != nullptr) stream->input->ClearDataReadyCallback();
  stream->finished = true;
  if (stream->active) --active_streams_;
  stream->active = false;
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    const bool recoverable = reason != DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH && stream->length == -1;
    ReportProgress();
    if (!recoverable) {
      ReportErrorWhenIdle(reason);
    } else if (AllDataWritten()) {
      ReportAllDataSaved();
    }
    return;
  }
  if (terminate) CancelRequest(stream->offset);
  if (stream->length == 0 && !terminate) NoteFileLength(stream->offset + stream->bytes_read);
  ReportProgress();
  if (AllDataWritten()) {
    ReportAllDataSaved();
  } else {
    ReportErrorWhenIdle(DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH);
  }
}

bool DownloadStreamImpl::AllDataWritten() const {
  if (!stream_->finished) return false;
  // Complete only when the stream delivered every byte the response announced.
  return !(expected_size_ > 0 && stream_->length == 0 && stream_->raw_bytes_read < expected_size_);
}

void DownloadStreamImpl::ReportErrorWhenIdle(DownloadInterruptReason reason) {
  if (active_streams_ > 0) return;
  update_timer_.Stop();
  if (observer_ != nullptr) observer_->DestinationErrorBridge(reason, bytes_seen_);
}

void DownloadStreamImpl::ReportAllDataSaved() {
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  RecordTransferFigures(diagnostics_, bytes_seen_, speed);
  if (save_info_ != nullptr && save_info_->stream_hook) save_info_->stream_hook(nullptr, 0, bytes_seen_, kHookEnd);
  update_timer_.Stop();
  if (observer_ != nullptr) observer_->DestinationCompletedBridge(bytes_seen_, true);
}

void DownloadStreamImpl::ReportProgress() {
  last_reported_bytes_ = bytes_seen_;
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  if (observer_ != nullptr) observer_->DestinationUpdateBridge(bytes_seen_, speed, received_slices_);
}

void DownloadStreamImpl::StopWriting() {
  stopped_ = true;
  if (stream_->input != nullptr) stream_->input->ClearDataReadyCallback();
  update_timer_.Stop();
  if (last_reported_bytes_ != bytes_seen_) ReportProgress();
}

void DownloadStreamImpl::Cancel() {
  open_.store(false, std::memory_order_release);
  if (stream_->input != nullptr) stream_->input->ClearDataReadyCallback();
}

void DownloadStreamImpl::CancelRequest(int64_t offset) {
  if (!cancel_request_) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  CancelRequestCallback cancel = cancel_request_;
  PostToMain("CancelRequest", __LINE__, [holder, cancel, offset] {
    if (!holder.expired()) cancel(offset);
  });
}

void DownloadStreamImpl::RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) {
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
