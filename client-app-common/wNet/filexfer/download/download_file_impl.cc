#include "wNet/filexfer/download/download_file_impl.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/helpers/file_helpers.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wXfer {

namespace {

constexpr std::string_view kPartialSuffix = ".crdownload";

// Each file object's task keys carry a serial of their own, so a file going away never cancels
// the tasks of the next file of the same download.
std::atomic<uint64_t> g_file_serial{0};

}  // namespace

DownloadFileImpl::SourceStream::SourceStream(const Vek::CStringT<wchar_t>& guid_text, int64_t stream_offset,
                                             int64_t stream_write_offset, std::shared_ptr<InputStream> stream_input)
    : task_key(Vek::WideToUtf8(guid_text.view()) + "@sourcestream=" + std::to_string(stream_offset)),
      guid(guid_text),
      offset(stream_offset),
      write_offset(stream_write_offset),
      input(std::move(stream_input)) {}

int64_t DownloadFileImpl::SourceStream::RemainingToValidate() const {
  return std::max<int64_t>(0, write_offset - offset - bytes_read);
}

void DownloadFileImpl::SourceStream::TruncateLength(int64_t slice_offset, int64_t slice_bytes) {
  if (length == -1) return;
  if (slice_offset <= write_offset) {
    if (slice_offset + slice_bytes > write_offset && RemainingToValidate() == 0) {
      length = -1;
      finished = true;
    }
    return;
  }
  if (length == 0) {
    length = slice_offset - offset;
  } else if (length > slice_offset - offset && length > write_offset - offset) {
    length = slice_offset - offset;
  }
}

DownloadFileImpl::DownloadFileImpl(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                   const Vek::FilePath& /*default_directory*/, std::shared_ptr<InputStream> stream,
                                   int /*download_id*/, const Vek::CStringT<wchar_t>& guid,
                                   DownloadDestinationObserver* observer, const std::string& main_task_key)
    : file_(save_info != nullptr && save_info->move_first, save_info != nullptr && save_info->always_move),
      save_info_(save_info),
      observer_(observer),
      guid_(guid),
      main_task_key_(main_task_key),
      weak_holder_(std::make_shared<WeakHolder>()) {
  weak_holder_->file = this;
  const std::string serial = std::to_string(g_file_serial.fetch_add(1, std::memory_order_relaxed) + 1);
  const std::string guid_text = Vek::WideToUtf8(guid_.view());
  io_task_key_ = guid_text + "@file_io=" + serial;
  file_main_task_key_ = guid_text + "@file_main=" + serial;
  const int64_t offset = save_info_ != nullptr ? save_info_->offset : 0;
  const int64_t write_offset =
      save_info_ != nullptr && save_info_->file_offset >= 0 ? save_info_->file_offset : offset;
  source_streams_[offset] = std::make_unique<SourceStream>(guid_, offset, write_offset, std::move(stream));
}

DownloadFileImpl::~DownloadFileImpl() {
  FreeDecryptingStream();
  for (auto& entry : source_streams_) {
    if (entry.second->input != nullptr) entry.second->input->ClearDataReadyCallback();
  }
  StopUpdateTimer();
  CancelXferTasks(io_task_key_);
  CancelXferTasks(file_main_task_key_);
  weak_holder_->file = nullptr;
  weak_holder_.reset();
  // file_ goes last: detached, it is only closed; otherwise it is closed and deleted.
}

void DownloadFileImpl::FreeDecryptingStream() {
  QV_webservice::CVorlEncDecFileStreamFactory::FreeDecFileStream(decrypting_stream_);
  decrypting_stream_ = nullptr;
}

void DownloadFileImpl::PostToMain(const char* name, int line, std::function<void()> body) {
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), main_task_key_,
                     std::move(body));
}

void DownloadFileImpl::MarkFileFailed() {
  if (diagnostics_ == nullptr) return;
  Vek::CAutoLock guard(wNet::DiagnosticsLock());
  diagnostics_->download_placed = 0;
}

void DownloadFileImpl::SetEncryptOptions(const DownloadEncryptOptions& options) {
  encrypt_options_.alg = options.alg;
  encrypt_options_.key_a = options.key_a;
  encrypt_options_.key_b = options.key_b;
}

void DownloadFileImpl::NoteFileLength(int64_t length) {
  if (potential_file_length_ == -1 || length < potential_file_length_) potential_file_length_ = length;
}

void DownloadFileImpl::Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                                  const std::vector<ReceivedSlice>& received_slices) {
  if (update_timer_ == nullptr) {
    vorltask::TaskAttr attr;
    attr.name = ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadFileImpl::Timer");
    attr.unique_key = kXferTaskKind;
    attr.keys.insert(vorltask::GenerateUniqueKey(io_task_key_));
    attr.repeat_ms = kUpdatePeriodMs;
    update_timer_ = vorltask::CreateVorlTask(std::move(attr), [this] {
      // Stopped before the file goes (destruction runs on this runner).
      if (update_timer_ != nullptr) ReportProgress();
    });
    update_timer_posted_ = false;
  }
  cancel_request_ = std::move(cancel_request);
  received_slices_ = received_slices;
  if (!received_slices_.empty() && received_slices_.back().finished) {
    NoteFileLength(received_slices_.back().offset + received_slices_.back().received_size);
  }
  int64_t bytes_so_far = 0;
  if (IsSliced()) {
    for (const ReceivedSlice& slice : received_slices_) bytes_so_far += slice.received_size;
    slices_to_download_ = ComputeSlicesToFetch(received_slices_);
  } else if (save_info_ != nullptr) {
    bytes_so_far = save_info_->file_offset >= 0 ? save_info_->file_offset : save_info_->offset;
  }

  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
  Vek::FilePath partial;
  if (save_info_ != nullptr && !save_info_->file_path.empty()) {
    partial = Vek::FilePath(save_info_->file_path.value() + std::string(kPartialSuffix));
    file_.full_path = partial;
    file_.bytes_so_far = bytes_so_far;
    file_.has_slices = IsSliced();
    reason = file_.Initialize();
    NoteOpenState();
  }
  if (encrypt_options_.alg != Vek::EncryptAlg_None) {
    FreeDecryptingStream();
    std::string second_key = encrypt_options_.key_b.str();
    if (encrypt_options_.alg == Vek::EncryptAlg_V2 && second_key.empty()) {
      second_key = platform::settings::GetString(kDefaultDecryptionKeySetting, kDefaultDecryptionKey);
    }
    decrypting_stream_ = QV_webservice::CVorlEncDecFileStreamFactory::MakeDecFileStream(
        GetWNetCryptoUtil(), partial.value(), encrypt_options_.key_a.str(), second_key, kDecryptBufferBytes,
        encrypt_options_.alg);
    if (decrypting_stream_ == nullptr) {
      reason = DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED;
    } else {
      // The stream only deciphers pieces in memory; the partial file writes the plain text.
      (void)decrypting_stream_->Reset(expected_size_);
      (void)decrypting_stream_->CloseFile();
    }
  }
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    MarkFileFailed();
    PostToMain("file_.Initialize error", __LINE__, [done, reason] { done(reason, 0); });
    return;
  }
  start_time_ = Vek::TimeTicks::Now();
  ReportProgress();
  // Progress (and with it the item's stall watchdog) runs from here, also while no byte comes.
  ArmUpdateTimer();
  PostToMain("file_.Initialize success", __LINE__, [done] { done(DOWNLOAD_INTERRUPT_REASON_NONE, 0); });
  std::vector<SourceStream*> streams;
  for (auto& entry : source_streams_) streams.push_back(entry.second.get());
  for (SourceStream* stream : streams) ActivateSourceStream(stream);
}

void DownloadFileImpl::AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) {
  if (AllDataWritten()) {
    CancelRequest(offset);
    return;
  }
  auto inserted = source_streams_.emplace(offset, nullptr);
  if (!inserted.second) return;  // a stream for that offset exists: the new one is dropped
  inserted.first->second = std::make_unique<SourceStream>(guid_, offset, offset, std::move(stream));
  if (received_slices_.empty() && file_.bytes_so_far > 0) {
    (void)MergeReceivedSlice(ReceivedSlice{0, file_.bytes_so_far, false}, received_slices_);
  }
  if (file_.IsOpen()) ActivateSourceStream(inserted.first->second.get());
}

void DownloadFileImpl::ActivateSourceStream(SourceStream* stream) {
  if (stream->input != nullptr) stream->input->Initialize();
  RequestCompletionNotification(stream);
  for (const ReceivedSlice& slice : received_slices_) stream->TruncateLength(slice.offset, slice.received_size);
  ++active_streams_;
  stream->active = true;
  StreamActive(stream);
}

void DownloadFileImpl::RequestCompletionNotification(SourceStream* stream) {
  if (stream->input == nullptr) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  const std::string key = io_task_key_;
  // Called on the file runner (the input completes there): post the drain.
  stream->input->RegisterCompletionCallback([holder, stream, key](int /*status*/) {
    (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadFileImpl::StreamActive drain_and_finalize"), key,
                     [holder, stream] {
                         std::shared_ptr<WeakHolder> strong = holder.lock();
                         if (strong != nullptr && strong->file != nullptr && !stream->finished) {
                           strong->file->StreamActive(stream);
                         }
                       });
  });
}

void DownloadFileImpl::PostStreamActive(SourceStream* stream, const char* name, int line) {
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), io_task_key_,
                     [holder, stream] {
                       std::shared_ptr<WeakHolder> strong = holder.lock();
                       if (strong != nullptr && strong->file != nullptr && !stream->finished) {
                         strong->file->StreamActive(stream);
                       }
                     });
}

void DownloadFileImpl::StreamActive(SourceStream* stream) {
  // A stream finished by TruncateLength is still read once: it settles (and its request is
  // cancelled) on its first pass.
  if (stopped_ || stream->input == nullptr) return;
  const Vek::TimeTicks start = Vek::TimeTicks::Now();
  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_NONE;
  bool terminate = false;
  InputStream::StreamState state = InputStream::EMPTY;
  do {
    std::unique_ptr<BytesData> piece;
    state = stream->input->Read(piece);
    uint32_t size = piece != nullptr ? piece->size() : 0;
    const uint32_t raw_size = size;
    if (decrypting_stream_ != nullptr && state == InputStream::HAS_DATA) DecryptPiece(piece, size);
    switch (state) {
      case InputStream::EMPTY:
        terminate = stream->length == -1;
        break;
      case InputStream::HAS_DATA: {
        size_t validate = 0;
        size_t write = 0;
        terminate = SplitIncoming(stream, size, validate, write);
        if (piece != nullptr && size > 0) {
          reason = CheckAndWrite(stream->offset + stream->bytes_read, piece->data(), validate, write);
          if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) bytes_seen_ += static_cast<int64_t>(write);
        }
        if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) {
          const int64_t written_before = stream->bytes_written;
          stream->bytes_read += size;
          stream->raw_bytes_read += raw_size;
          stream->bytes_written += static_cast<int64_t>(write);
          if (IsSliced() && write > 0) {
            if (written_before == 0) {
              RecordNewSlice(stream->write_offset, static_cast<int64_t>(write));
            } else if (stream->slice_index >= 0 && static_cast<size_t>(stream->slice_index) < received_slices_.size()) {
              received_slices_[static_cast<size_t>(stream->slice_index)].received_size += static_cast<int64_t>(write);
            }
          }
        } else {
          MarkFileFailed();
        }
        break;
      }
      case InputStream::WAIT_FOR_COMPLETION:
        RequestCompletionNotification(stream);
        break;
      case InputStream::COMPLETE:
        break;
    }
  } while (state == InputStream::HAS_DATA && reason == DOWNLOAD_INTERRUPT_REASON_NONE && !terminate &&
           (Vek::TimeTicks::Now() - start).InMicroseconds() <= kMaxPassMicros);

  if (state == InputStream::HAS_DATA && reason == DOWNLOAD_INTERRUPT_REASON_NONE && !terminate) {
    // A fast stream yields so that other work on this runner is not starved.
    PostStreamActive(stream, "DownloadFileImpl::StreamActive HasData", __LINE__);
  } else if (state == InputStream::EMPTY && !terminate) {
    std::weak_ptr<WeakHolder> holder = weak_holder_;
    const std::string key = io_task_key_;
    // Runs on the thread that delivers data: it only posts.
    stream->input->RegisterDataReadyCallback([holder, stream, key] {
      (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadFileImpl::StreamActive DataReadyCallback"), key,
                     [holder, stream] {
                           std::shared_ptr<WeakHolder> strong = holder.lock();
                           if (strong != nullptr && strong->file != nullptr && !stream->finished) {
                             strong->file->StreamActive(stream);
                           }
                         });
    });
  }
  if (state == InputStream::COMPLETE) {
    FinishSourceStream(stream);
  } else {
    SettleStream(stream, reason, state, terminate);
  }
}

void DownloadFileImpl::DecryptPiece(std::unique_ptr<BytesData>& piece, uint32_t& size) {
  Vek::CStringT<char> out;
  if (piece != nullptr && piece->data() != nullptr) {
    (void)decrypting_stream_->DecryptData(piece->data(), piece->size(), out);
  }
  piece.reset();
  size = 0;
  if (!out.IsEmpty()) {
    piece = std::make_unique<BytesData>(out.c_str(), static_cast<uint32_t>(out.GetLength()));
    size = piece->size();
  }
}

bool DownloadFileImpl::SplitIncoming(SourceStream* stream, uint32_t size, size_t& validate, size_t& write) const {
  validate = 0;
  if (stream->length == -1) {
    write = 0;
    return true;
  }
  write = size;
  const int64_t remaining = stream->RemainingToValidate();
  if (remaining > 0) {
    validate = static_cast<size_t>(std::min<int64_t>(remaining, size));
    write = size - validate;
  }
  if (stream->length != 0 && stream->bytes_read + static_cast<int64_t>(size) > stream->length) {
    const int64_t allowed = stream->length - stream->bytes_read - static_cast<int64_t>(validate);
    write = static_cast<size_t>(std::max<int64_t>(0, allowed));
    return true;
  }
  if (stream->bytes_written == 0 && write > 0) {
    for (const ReceivedSlice& slice : received_slices_) {
      if (slice.offset <= stream->write_offset && stream->write_offset < slice.offset + slice.received_size) {
        write = 0;
        return true;
      }
    }
  }
  return false;
}

DownloadInterruptReason DownloadFileImpl::CheckAndWrite(int64_t offset, const char* data, size_t bytes_to_validate,
                                                        size_t bytes_to_write) {
  if (bytes_to_validate > 0) {
    if (!validation_logged_) {
      validation_logged_ = true;
      WLOG(3, "2QwMYnAAQ7s",
           << "validate guid=" << Vek::WideToUtf8(guid_.view()) << " offset=" << offset
           << " bytes_to_validate=" << bytes_to_validate);
    }
    if (!file_.MatchesAt(offset, data, bytes_to_validate)) return DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH;
  }
  if (bytes_to_write == 0) return DOWNLOAD_INTERRUPT_REASON_NONE;
  ArmUpdateTimer();
  return file_.WriteAt(offset + static_cast<int64_t>(bytes_to_validate), data + bytes_to_validate, bytes_to_write);
}

void DownloadFileImpl::ArmUpdateTimer() {
  if (update_timer_ == nullptr || update_timer_posted_) return;
  update_timer_posted_ = true;
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, update_timer_);
}

void DownloadFileImpl::StopUpdateTimer() {
  if (update_timer_ != nullptr) update_timer_->Stop();
  update_timer_.reset();
  update_timer_posted_ = false;
}

void DownloadFileImpl::RecordNewSlice(int64_t offset, int64_t bytes) {
  const int32_t index = MergeReceivedSlice(ReceivedSlice{offset, bytes, false}, received_slices_);
  const bool added = received_slices_[static_cast<size_t>(index)].offset == offset;
  for (auto& entry : source_streams_) {
    SourceStream* stream = entry.second.get();
    if (stream->write_offset > offset) {
      if (added && stream->bytes_written > 0) ++stream->slice_index;
    } else if (stream->write_offset == offset) {
      stream->slice_index = index;
    } else {
      stream->TruncateLength(offset, bytes);
    }
  }
}

void DownloadFileImpl::FinishSourceStream(SourceStream* stream) {
  if (stream->finished && !stream->active) return;
  const DownloadInterruptReason reason = StreamResult(stream);
  ReportProgress();
  SettleStream(stream, reason, InputStream::COMPLETE, false);
}

DownloadInterruptReason DownloadFileImpl::StreamResult(SourceStream* stream) {
  const DownloadInterruptReason reason =
      stream->input != nullptr ? stream->input->GetCompletionStatus() : DOWNLOAD_INTERRUPT_REASON_NONE;
  if (stream->length == 0 && !received_slices_.empty() &&
      received_slices_.back().offset + received_slices_.back().received_size == stream->write_offset &&
      reason == DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE) {
    return DOWNLOAD_INTERRUPT_REASON_NONE;
  }
  return reason;
}

void DownloadFileImpl::SettleStream(SourceStream* stream, DownloadInterruptReason reason, int state, bool terminate) {
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    if (stream->input != nullptr) stream->input->ClearDataReadyCallback();
    stream->finished = true;
    if (stream->active) --active_streams_;
    stream->active = false;
    const bool recoverable = reason != DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH && stream->length == -1;
    ReportProgress();
    if (recoverable) {
      if (AllDataWritten()) ReportAllDataSaved();
    } else {
      ReportErrorWhenIdle(reason);
    }
    return;
  }
  if (state != InputStream::COMPLETE && !terminate) return;
  if (stream->input != nullptr) stream->input->ClearDataReadyCallback();
  stream->finished = true;
  if (terminate) CancelRequest(stream->offset);
  if (stream->length == 0) {
    if (IsSliced() && stream->bytes_written > 0 && stream->slice_index >= 0 &&
        static_cast<size_t>(stream->slice_index) < received_slices_.size()) {
      received_slices_[static_cast<size_t>(stream->slice_index)].finished = true;
    }
    if (!terminate) NoteFileLength(stream->offset + stream->bytes_read);
  }
  if (stream->active) --active_streams_;
  stream->active = false;
  ReportProgress();
  if (AllDataWritten()) {
    ReportAllDataSaved();
  } else {
    ReportErrorWhenIdle(DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH);
  }
}

bool DownloadFileImpl::AllDataWritten() const {
  for (const auto& entry : source_streams_) {
    if (!entry.second->finished) return false;
  }
  if (!IsSliced()) {
    // One stream: complete only when it delivered every byte the response announced.
    for (const auto& entry : source_streams_) {
      if (expected_size_ > 0 && entry.second->length == 0 && entry.second->raw_bytes_read < expected_size_) {
        return false;
      }
    }
    return true;
  }
  return ComputeSlicesToFetch(received_slices_).size() <= 1 && file_.bytes_so_far == potential_file_length_;
}

void DownloadFileImpl::ReportErrorWhenIdle(DownloadInterruptReason reason) {
  if (active_streams_ > 0) return;
  if (IsSliced()) {
    for (const ReceivedSlice& hole : slices_to_download_) {
      if (hole.offset > 0 && hole.offset == potential_file_length_) continue;
      if (source_streams_.find(hole.offset) == source_streams_.end()) return;  // its stream is still to come
    }
  }
  file_.Close();
  NoteOpenState();
  StopUpdateTimer();
  if (observer_ != nullptr) observer_->DestinationErrorBridge(reason, file_.bytes_so_far);
}

void DownloadFileImpl::ReportAllDataSaved() {
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  if (diagnostics_ != nullptr) {
    Vek::CAutoLock guard(wNet::DiagnosticsLock());
    diagnostics_->downloaded_bytes = bytes_seen_;
    diagnostics_->transfer_amount = speed;
  }
  const bool closed = file_.Close();
  NoteOpenState();
  StopUpdateTimer();
  if (observer_ != nullptr) observer_->DestinationCompletedBridge(file_.bytes_so_far, closed);
}

void DownloadFileImpl::ReportProgress() {
  last_reported_bytes_ = file_.bytes_so_far;
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  if (observer_ != nullptr) observer_->DestinationUpdateBridge(file_.bytes_so_far, speed, received_slices_);
}

void DownloadFileImpl::StopWriting() {
  stopped_ = true;
  for (auto& entry : source_streams_) {
    if (entry.second->input != nullptr) entry.second->input->ClearDataReadyCallback();
  }
  StopUpdateTimer();
  if (last_reported_bytes_ != file_.bytes_so_far) ReportProgress();
}

void DownloadFileImpl::CancelRequest(int64_t offset) {
  if (!cancel_request_) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  CancelRequestCallback cancel = cancel_request_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "CancelRequest"), file_main_task_key_,
                     [holder, cancel, offset] {
                       if (!holder.expired()) cancel(offset);
                     });
}

void DownloadFileImpl::RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) {
  Rename(target, std::move(done));
}

void DownloadFileImpl::RenameAndAnnotate(const Vek::FilePath& target, const std::string& /*annotation*/,
                                         const std::string& /*source_url*/, RenameCompletionCallback done) {
  Rename(target, std::move(done));
}

void DownloadFileImpl::Rename(const Vek::FilePath& target, RenameCompletionCallback done) {
  const DownloadInterruptReason reason = file_.MoveTo(target);
  NoteOpenState();
  OnRenameComplete(target, std::move(done), reason);
}

void DownloadFileImpl::OnRenameComplete(const Vek::FilePath& target, RenameCompletionCallback done,
                                        DownloadInterruptReason reason) {
  Vek::FilePath path;
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    MarkFileFailed();
    ReportProgress();
    for (auto& entry : source_streams_) {
      if (entry.second->input != nullptr) entry.second->input->ClearDataReadyCallback();
    }
  } else {
    path = target;
  }
  PostToMain("OnRenameComplete", __LINE__, [done = std::move(done), reason, path] { done(reason, path); });
}

void DownloadFileImpl::CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) {
  std::string hex;
  if (QV_webservice::FileSha256Hex(file_.full_path.value(), hex) == 0) hex.clear();
  const Vek::CStringT<wchar_t> hash(Vek::Utf8ToWide(hex));
  PostToMain("CalFileSha256", __LINE__, [done = std::move(done), hash] { done(hash); });
}

}  // namespace wXfer
