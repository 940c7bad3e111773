/*
 * Drives a download's source streams from their inputs to the destination and decides when the
 * whole is saved or has failed. BeginInitialize comes first, then FinishInitialize, which starts
 * the timer and activates the streams. StreamActive reads pieces, SplitIncoming divides each into
 * bytes to validate and bytes to write, and SettleStream ends a stream and asks whether all data
 * is there. With slices, the streams share received_slices_: the first write of one stream records
 * a slice and shortens the streams before it. Read and cancel tasks carry a weak holder, so one
 * that runs after destruction does nothing.
 */
#include "wNet/filexfer/download/download_destination_base.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// Each destination object's task keys carry a serial of their own, so a destination going away
// never cancels the tasks of the next destination of the same download.
std::atomic<uint64_t> g_destination_serial{0};

}  // namespace

DownloadDestinationBase::SourceStream::SourceStream(int64_t stream_offset, int64_t stream_write_offset,
                                                    std::shared_ptr<InputStream> stream_input)
    : offset(stream_offset), write_offset(stream_write_offset), input(std::move(stream_input)) {}

// The bytes between offset and write_offset are to be validated, not written. With offset 1000,
// write_offset 1500 and 200 bytes read, 300 are left; once reading has passed write_offset the
// answer stays 0.
int64_t DownloadDestinationBase::SourceStream::RemainingToValidate() const {
  return std::max<int64_t>(0, write_offset - offset - bytes_read);
}

// length counts from offset: 0 means read to the end, -1 means no more bytes are wanted, and a
// positive value is a cap that later slices can shorten but not extend. For a stream at 1000 a
// slice at 5000 gives 4000, and a further one at 3000 gives 2000.
void DownloadDestinationBase::SourceStream::TruncateLength(int64_t slice_offset, int64_t slice_bytes) {
  if (length == -1) return;
  if (slice_offset <= write_offset) {
    // The slice covers the place this stream would write first. While bytes are still to be
    // validated the stream is left as it is, and SplitIncoming looks at the slices again before
    // the first write.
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

DownloadDestinationBase::DownloadDestinationBase(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                                 std::shared_ptr<InputStream> stream,
                                                 const Vek::CStringT<wchar_t>& guid,
                                                 DownloadDestinationObserver* observer,
                                                 const std::string& main_task_key, const char* key_label)
    : save_info_(save_info),
      guid_(guid),
      observer_(observer),
      main_task_key_(main_task_key),
      weak_holder_(std::make_shared<WeakHolder>()) {
  weak_holder_->destination = this;
  const std::string serial = std::to_string(g_destination_serial.fetch_add(1, std::memory_order_relaxed) + 1);
  const std::string guid_text = Vek::WideToUtf8(guid_.view());
  io_task_key_ = guid_text + "@" + key_label + "=" + serial;
  own_main_task_key_ = guid_text + "@" + key_label + "_main=" + serial;
  // Without a save info the stream starts at 0. A file_offset of 0 or more puts the first write
  // there, and the bytes from offset up to it are validated; a negative one means writing begins
  // at offset.
  const int64_t offset = save_info_ != nullptr ? save_info_->offset : 0;
  const int64_t write_offset =
      save_info_ != nullptr && save_info_->file_offset >= 0 ? save_info_->file_offset : offset;
  source_streams_[offset] = std::make_unique<SourceStream>(offset, write_offset, std::move(stream));
}

DownloadDestinationBase::~DownloadDestinationBase() {
  FreeDecryptingStream(decrypting_stream_);
  ClearDataReadyCallbacks();
  update_timer_.Stop();
  // Tasks under main_task_key_ are not cancelled here, so an initialize answer already posted can
  // outlive the destination.
  CancelXferTasks(io_task_key_);
  CancelXferTasks(own_main_task_key_);
  weak_holder_->destination = nullptr;
  weak_holder_.reset();
}

void DownloadDestinationBase::PostToMain(const char* name, int line, std::function<void()> body) {
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), main_task_key_,
                     std::move(body));
}

void DownloadDestinationBase::ClearDataReadyCallbacks() {
  for (auto& entry : source_streams_) {
    if (entry.second->input != nullptr) entry.second->input->ClearDataReadyCallback();
  }
}

void DownloadDestinationBase::NoteFileLength(int64_t length) {
  // -1 stands for unknown; after that the smallest length wins: 1000, then 800, then 900 leaves
  // 800.
  if (potential_file_length_ == -1 || length < potential_file_length_) potential_file_length_ = length;
}

void DownloadDestinationBase::BeginInitialize(const char* timer_name, CancelRequestCallback cancel_request,
                                              const std::vector<ReceivedSlice>& received_slices) {
  update_timer_.Make(::wNet::MakeTaskLocation(__FILE__, __LINE__, timer_name), io_task_key_, [this] {
    // Stopped before the destination goes (destruction runs on this runner).
    if (update_timer_.made()) ReportProgress();
  });
  cancel_request_ = std::move(cancel_request);
  received_slices_ = received_slices;
  if (IsSliced()) slices_to_download_ = ComputeSlicesToFetch(received_slices_);
}

void DownloadDestinationBase::FinishInitialize(InitializeCallback done, DownloadInterruptReason reason) {
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    MarkDestinationFailed(diagnostics_);
    PostToMain("DownloadDestination::Initialize error", __LINE__, [done, reason] { done(reason, 0); });
    return;
  }
  // Speed is measured from this moment, so it has to be set before the first report.
  start_time_ = Vek::TimeTicks::Now();
  ReportProgress();
  // Progress (and with it the item's stall watchdog) runs from here, also while no byte comes.
  update_timer_.Arm();
  PostToMain("DownloadDestination::Initialize success", __LINE__,
             [done] { done(DOWNLOAD_INTERRUPT_REASON_NONE, 0); });
  // Reading can reach the observer. The loop runs over pointers collected beforehand, so a stream
  // added meanwhile is not activated a second time here.
  std::vector<SourceStream*> streams;
  for (auto& entry : source_streams_) streams.push_back(entry.second.get());
  for (SourceStream* stream : streams) ActivateSourceStream(stream);
}

void DownloadDestinationBase::AddSourceStream(std::shared_ptr<InputStream> stream, int64_t offset, bool read_now) {
  auto inserted = source_streams_.emplace(offset, nullptr);
  if (!inserted.second) return;  // a stream for that offset exists: the new one is dropped
  inserted.first->second = std::make_unique<SourceStream>(offset, offset, std::move(stream));
  if (read_now) ActivateSourceStream(inserted.first->second.get());
}

void DownloadDestinationBase::ActivateSourceStream(SourceStream* stream) {
  if (stream->input != nullptr) stream->input->Initialize();
  RequestCompletionNotification(stream);
  if (IsSliced()) {
    // Slices already held cap the stream before its first read, so it does not write over them.
    for (const ReceivedSlice& slice : received_slices_) stream->TruncateLength(slice.offset, slice.received_size);
  }
  // Counted before the read, because SettleStream may run inside it and takes the stream off the
  // count.
  ++active_streams_;
  stream->active = true;
  StreamActive(stream);
}

void DownloadDestinationBase::PostStreamActive(const std::weak_ptr<WeakHolder>& holder, SourceStream* stream,
                                               const std::string& key, const char* name, int line) {
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), key,
                     [holder, stream] {
                       std::shared_ptr<WeakHolder> strong = holder.lock();
                       // stream is a raw pointer to an object owned by source_streams_, so it may
                       // be read only after the destination is known to be alive; the order of
                       // these tests matters.
                       if (strong != nullptr && strong->destination != nullptr && !stream->finished) {
                         strong->destination->StreamActive(stream);
                       }
                     });
}

void DownloadDestinationBase::RequestCompletionNotification(SourceStream* stream) {
  if (stream->input == nullptr) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  const std::string key = io_task_key_;
  // Called where the input completes: it only posts the drain.
  stream->input->RegisterCompletionCallback([holder, stream, key](int /*status*/) {
    PostStreamActive(holder, stream, key, "DownloadDestination::StreamActive drain_and_finalize", __LINE__);
  });
}

void DownloadDestinationBase::StreamActive(SourceStream* stream) {
  // A stream finished by TruncateLength is still read once: it settles (and its request is
  // cancelled) on its first pass.
  if (stopped_ || stream->input == nullptr) return;
  const Vek::TimeTicks start = Vek::TimeTicks::Now();
  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_NONE;
  bool terminate = false;
  InputStream::StreamState state = InputStream::EMPTY;
  do {
    std::unique_ptr<BytesData> piece;
    uint32_t size = 0;
    uint32_t raw_size = 0;
    bool refused = false;
    state = ReadDownloadPiece(stream->input.get(), decrypting_stream_, piece, size, raw_size, &refused);
    if (refused) reason = DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT;  // altered, cut or wrongly keyed: never kept
    switch (state) {
      case InputStream::EMPTY:
        terminate = stream->length == -1;
        break;
      case InputStream::HAS_DATA: {
        size_t validate = 0;
        size_t write = 0;
        terminate = SplitIncoming(stream, size, validate, write);
        // A refused piece arrives here with size 0, so CheckAndWrite is skipped and the
        // bad-content reason set above is not overwritten.
        if (piece != nullptr && size > 0) {
          // The piece begins at offset + bytes_read in the file; its first validate bytes lie
          // before write_offset, the next write bytes are new, and a tail past both is dropped.
          reason = CheckAndWrite(stream->offset + stream->bytes_read, piece->data(), validate, write);
          if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) bytes_seen_ += static_cast<int64_t>(write);
        }
        if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) {
          const int64_t written_before = stream->bytes_written;
          stream->bytes_read += size;
          // raw_bytes_read counts the bytes as received, since the announced response length
          // covers the enciphered body; bytes_read counts the deciphered ones.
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
          MarkDestinationFailed(diagnostics_);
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
    PostStreamActive(weak_holder_, stream, io_task_key_, "DownloadDestination::StreamActive HasData", __LINE__);
  } else if (state == InputStream::EMPTY && !terminate) {
    std::weak_ptr<WeakHolder> holder = weak_holder_;
    const std::string key = io_task_key_;
    // Runs on the thread that delivers data: it only posts.
    stream->input->RegisterDataReadyCallback([holder, stream, key] {
      PostStreamActive(holder, stream, key, "DownloadDestination::StreamActive DataReadyCallback", __LINE__);
    });
  }
  if (state == InputStream::COMPLETE) {
    FinishSourceStream(stream);
  } else {
    // With no reason, no terminate and the input not complete, this returns at once and the stream
    // goes on.
    SettleStream(stream, reason, state, terminate);
  }
}

bool DownloadDestinationBase::SplitIncoming(SourceStream* stream, uint32_t size, size_t& validate,
                                            size_t& write) const {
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
  // With length 4000, 3900 read and a piece of 300, 100 are written and the stream stops. A piece
  // that ends exactly on length does not stop it; the next one does, with nothing written, unless
  // the input completes first.
  if (stream->length != 0 && stream->bytes_read + static_cast<int64_t>(size) > stream->length) {
    const int64_t allowed = stream->length - stream->bytes_read - static_cast<int64_t>(validate);
    write = static_cast<size_t>(std::max<int64_t>(0, allowed));
    return true;
  }
  // Another stream may have filled this place while the overlap was being validated, so the slices
  // are checked again before the first write.
  if (IsSliced() && stream->bytes_written == 0 && write > 0) {
    for (const ReceivedSlice& slice : received_slices_) {
      if (slice.offset <= stream->write_offset && stream->write_offset < slice.offset + slice.received_size) {
        write = 0;
        return true;
      }
    }
  }
  return false;
}

void DownloadDestinationBase::RecordNewSlice(int64_t offset, int64_t bytes) {
  const int32_t index = MergeReceivedSlice(ReceivedSlice{offset, bytes, false}, received_slices_);
  // When the entry at index begins elsewhere, the bytes joined an earlier slice and no entry was
  // inserted, so the other indexes stay. With {0,1000} held, bytes at 2000 form entry 1, and
  // streams behind them that have already written move up by one.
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

void DownloadDestinationBase::FinishSourceStream(SourceStream* stream) {
  // Finished and inactive means already settled. A stream finished by TruncateLength is still
  // active and goes through.
  if (stream->finished && !stream->active) return;
  const DownloadInterruptReason reason = StreamResult(stream);
  ReportProgress();
  SettleStream(stream, reason, InputStream::COMPLETE, false);
}

DownloadInterruptReason DownloadDestinationBase::StreamResult(SourceStream* stream) {
  const DownloadInterruptReason reason =
      stream->input != nullptr ? stream->input->GetCompletionStatus() : DOWNLOAD_INTERRUPT_REASON_NONE;
  // An enciphered body that ended before its cipher stream did (a length the server did not
  // announce) is not whole.
  if (reason == DOWNLOAD_INTERRUPT_REASON_NONE && decrypting_stream_ != nullptr && !decrypting_stream_->DecryptData()) {
    return DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT;
  }
  // An open-ended stream that asks just past the last slice may find nothing there: with a last
  // slice {5000,1000} and a stream at 6000, a refused range means the file is 6000 long, so this
  // counts as a normal end.
  if (stream->length == 0 && !received_slices_.empty() &&
      received_slices_.back().offset + received_slices_.back().received_size == stream->write_offset &&
      reason == DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE) {
    return DOWNLOAD_INTERRUPT_REASON_NONE;
  }
  return reason;
}

void DownloadDestinationBase::SettleStream(SourceStream* stream, DownloadInterruptReason reason, int state,
                                           bool terminate) {
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    if (stream->input != nullptr) stream->input->ClearDataReadyCallback();
    stream->finished = true;
    if (stream->active) --active_streams_;
    stream->active = false;
    // length -1 says the bytes this stream would bring are already held, so its failure costs
    // nothing; a hash mismatch still counts.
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
  // An open-ended stream that ran to its end shows where the file ends. If it was terminated
  // instead, it met a slice already held and notes no length.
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

bool DownloadDestinationBase::AllDataWritten() const {
  for (const auto& entry : source_streams_) {
    if (!entry.second->finished) return false;
  }
  if (!IsSliced()) {
    // One stream: complete only when it delivered every byte the response announced.
    for (const auto& entry : source_streams_) {
      // Raw bytes are compared: 900 received of 1000 announced is not complete. An expected size
      // of 0 means unknown and is let through.
      if (expected_size_ > 0 && entry.second->length == 0 && entry.second->raw_bytes_read < expected_size_) {
        return false;
      }
    }
    return true;
  }
  // One open hole may remain after the last slice; the byte count matching the noted length shows
  // that nothing is missing in it.
  return ComputeSlicesToFetch(received_slices_).size() <= 1 && BytesSoFar() == potential_file_length_;
}

void DownloadDestinationBase::ReportErrorWhenIdle(DownloadInterruptReason reason) {
  if (active_streams_ > 0) return;
  if (IsSliced()) {
    for (const ReceivedSlice& hole : slices_to_download_) {
      // A hole at the file's end has no bytes, so no stream is awaited for it.
      if (hole.offset > 0 && hole.offset == potential_file_length_) continue;
      if (source_streams_.find(hole.offset) == source_streams_.end()) return;  // its stream is still to come
    }
  }
  (void)CloseDestination(false);
  update_timer_.Stop();
  if (observer_ != nullptr) observer_->DestinationErrorBridge(reason, BytesSoFar());
}

void DownloadDestinationBase::ReportAllDataSaved() {
  // Speed is taken before closing, so the time CloseDestination needs does not lower it.
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  RecordTransferFigures(diagnostics_, bytes_seen_, speed);
  const bool closed = CloseDestination(true);
  update_timer_.Stop();
  if (observer_ != nullptr) observer_->DestinationCompletedBridge(BytesSoFar(), closed);
}

void DownloadDestinationBase::ReportProgress() {
  last_reported_bytes_ = BytesSoFar();
  const int64_t speed = CalculateBytesPerSecond(Vek::TimeTicks::Now() - start_time_, bytes_seen_);
  if (observer_ != nullptr) observer_->DestinationUpdateBridge(last_reported_bytes_, speed, received_slices_);
}

void DownloadDestinationBase::StopWriting() {
  // Read tasks already queued see this flag and return without reading.
  stopped_ = true;
  ClearDataReadyCallbacks();
  update_timer_.Stop();
  if (last_reported_bytes_ != BytesSoFar()) ReportProgress();
}

void DownloadDestinationBase::CancelRequest(int64_t offset) {
  if (!cancel_request_) return;
  std::weak_ptr<WeakHolder> holder = weak_holder_;
  // The callback is copied so that the task does not touch the destination on the main runner;
  // posting under own_main_task_key_ lets the destructor cancel it.
  CancelRequestCallback cancel = cancel_request_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "CancelRequest"),
                     own_main_task_key_, [holder, cancel, offset] {
                       if (!holder.expired()) cancel(offset);
                     });
}

}  // namespace wXfer
