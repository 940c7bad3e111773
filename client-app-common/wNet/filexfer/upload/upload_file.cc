/*
 * Feeds upload parts from a file on disk: a part's byte range is read piece by piece and written
 * into a bounded buffer that the sending side drains. A part is registered by GetOrCreateStream
 * and started by StartStream; StreamActive then moves pieces until it finishes, fails, parks, is
 * paused or yields. The stream's state, guarded by state_lock_, is what the threads agree on: it
 * is changed before a task is posted and read again after work done without the lock. The count of
 * bytes read moves once a piece was accepted, so a piece dropped earlier is simply read again. The
 * parts share one open file and its recorded identity, both under file_lock_.
 */
#include "wNet/filexfer/upload/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

namespace {

using wNet::AsyncIO::AsyncDataStream;
using wNet::AsyncIO::ChunkPool;

constexpr char kSourceChangedText[] = "source file changed during upload";

// The cast comes before the multiplication so the product is computed in 64 bits; 5 s and 7 ns
// give 5000000007.
int64_t MtimeNs(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Takes the error number as a value because a later call, such as close, may overwrite errno;
// callers that clean up first save it beforehand.
std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

SourceFileInfo InspectSourceFile(const Vek::FilePath& path) {
  SourceFileInfo result;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // ENOTDIR counts as not found too: a directory in the path is really a file, so nothing can
    // exist below it.
    result.code = error == ENOENT || error == ENOTDIR ? kUploadNotFound : kUploadSourceUnreadable;
    result.reason = Reason("source file cannot be opened", error);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.code = kUploadSourceUnreadable;
    result.reason = "source file cannot be opened: not a regular file";
    return result;
  }
  // The descriptor is opened only to learn whether reading is permitted and is closed at once.
  // O_NONBLOCK matters even after the regular-file test, since the path may name something else by
  // now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    result.code = error == ENOENT ? kUploadNotFound : kUploadSourceUnreadable;
    result.reason = Reason("source file cannot be opened", error);
    return result;
  }
  ::close(fd);
  result.size = static_cast<int64_t>(info.st_size);
  result.update_time = static_cast<int64_t>(info.st_mtim.tv_sec);
  // The identity keeps nanoseconds while update_time keeps whole seconds, so two writes within one
  // second can differ here and still show the same update_time.
  result.identity = SourceIdentity{MtimeNs(info), static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return result;
}

// ---- UploadSourceStream ---------------------------------------------------------------------------

UploadSourceStream::UploadSourceStream(int32_t part, int64_t offset, int64_t length)
    : part_(part), offset_(offset), length_(length), data_stream_(std::make_shared<AsyncDataStream>(kDataStreamLimit)) {}

// Hands out a shared copy, so callers use the data stream after stream_lock_ is released and the
// object stays alive for the length of their call.
std::shared_ptr<AsyncDataStream> UploadSourceStream::DataStream() {
  std::lock_guard guard(stream_lock_);
  return data_stream_;
}

// Without a data stream the result keeps its defaults, a count of 0 and READ_FAILED. READ_WAIT is
// no error: the consumer should come back after the data-ready callback.
UploadSourceStream::ReadResult UploadSourceStream::Read(char* buffer, uint32_t size) {
  ReadResult result;
  const std::shared_ptr<AsyncDataStream> data = DataStream();
  if (data == nullptr) return result;
  switch (data->TryRead(buffer, size, &result.count)) {
    case AsyncDataStream::HAS_DATA:
      result.status = READ_DATA;
      break;
    case AsyncDataStream::EMPTY:
      result.status = READ_WAIT;
      break;
    case AsyncDataStream::ENDED:
      result.status = READ_END;
      break;
    case AsyncDataStream::CLOSED:
      result.status = READ_FAILED;
      break;
  }
  return result;
}

// The callback is kept twice: the data stream gets one, and data_ready_ lets NotifyDataReady wake
// the consumer for ends, failures and cancels as well. The data stream is called after the lock is
// released, so its own mutex is not taken under stream_lock_.
void UploadSourceStream::SetDataReadyCallback(std::function<void()> callback) {
  std::shared_ptr<AsyncDataStream> data;
  {
    std::lock_guard guard(stream_lock_);
    data_ready_ = callback;
    data = data_stream_;
  }
  if (data != nullptr) data->SetDataAvailableCallback(std::move(callback));
}

void UploadSourceStream::SetSpaceAvailableCallback(std::function<void()> callback) {
  if (const std::shared_ptr<AsyncDataStream> data = DataStream()) data->SetSpaceAvailableCallback(std::move(callback));
}

void UploadSourceStream::End() {
  if (const std::shared_ptr<AsyncDataStream> data = DataStream()) data->End();
}

void UploadSourceStream::Close() {
  if (const std::shared_ptr<AsyncDataStream> data = DataStream()) data->Close();
}

uint32_t UploadSourceStream::Available() {
  const std::shared_ptr<AsyncDataStream> data = DataStream();
  return data != nullptr ? data->Available() : 0;
}

bool UploadSourceStream::IsEnded() {
  const std::shared_ptr<AsyncDataStream> data = DataStream();
  return data != nullptr && data->IsEnded();
}

// The callback is copied under the lock and run without it, because a callback that calls Read
// would lock stream_lock_ again on the same thread, and std::mutex is not recursive.
void UploadSourceStream::NotifyDataReady() {
  std::function<void()> callback;
  {
    std::lock_guard guard(stream_lock_);
    callback = data_ready_;
  }
  if (callback) callback();
}

SourceStreamState UploadSourceStream::state() {
  std::lock_guard guard(state_lock_);
  return state_;
}

int64_t UploadSourceStream::bytes_read() {
  std::lock_guard guard(state_lock_);
  return bytes_read_;
}

// Test and change happen under one lock, so of two threads resuming the same pause only one gets
// true and goes on to schedule the stream.
bool UploadSourceStream::ActivateIfPaused() {
  std::lock_guard guard(state_lock_);
  if (state_ != PAUSED) return false;
  state_ = ACTIVE;
  return true;
}

// Both values are copied under one lock, so the code and the text belong to the same failure.
std::pair<int32_t, std::string> UploadSourceStream::FailureOf() {
  std::lock_guard guard(state_lock_);
  return {failure_code_, failure_text_};
}

// ---- UploadFileImpl -------------------------------------------------------------------------------

UploadFileImpl::UploadFileImpl(const UploadJobParams& params)
    : params_(params.params),
      path_(!params.path.empty() || !params.params ? params.path : params.params->path),
      id_(params.id),
      expected_size_(params.source_size > 0 ? params.source_size : 0),
      expected_identity_(params.identity) {
  // The object's address is part of the key, so two live upload files with the same id do not
  // share a key and cancelling by key in the destructor does not hit the other's tasks.
  task_key_ = "upload_file_impl_io_" + Vek::WideToUtf8(id_.view()) + "_" +
              std::to_string(reinterpret_cast<uintptr_t>(this));
}

// A read task holds a strong reference while it runs, so none is inside StreamActive here, and a
// queued one finds its weak reference empty. The last reference may be the task's own, in which
// case this runs on the file runner.
UploadFileImpl::~UploadFileImpl() {
  Stop();
  CancelUploadTasks(task_key_);
  std::lock_guard guard(file_lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool UploadFileImpl::IsOpen() {
  std::lock_guard guard(file_lock_);
  return file_ != nullptr;
}

// A part already registered is returned as it is, and the offset and length given here are then
// ignored. To serve a part with another range, call RemoveStream first.
std::shared_ptr<UploadSourceStream> UploadFileImpl::GetOrCreateStream(int32_t part, int64_t offset, int64_t length) {
  if (!params_ || params_->source_kind != UploadUrlParameters::kSourceFile ||
      (params_->encryption_on && !params_->key_a.empty())) {
    return nullptr;
  }
  {
    std::lock_guard guard(streams_lock_);
    auto it = streams_.find(part);
    if (it != streams_.end()) return it->second;
  }
  auto made = std::make_shared<UploadSourceStream>(part, offset, length);
  std::lock_guard guard(streams_lock_);
  return streams_.emplace(part, std::move(made)).first->second;  // a stream another thread put first wins
}

std::shared_ptr<UploadSourceStream> UploadFileImpl::FindStream(int32_t part) {
  std::lock_guard guard(streams_lock_);
  auto it = streams_.find(part);
  return it != streams_.end() ? it->second : nullptr;
}

// The first call opens the file and records its identity; later calls compare against that record.
// It holds file_lock_ throughout, so it waits for a ReadAt in progress and must not be called with
// that lock held.
int32_t UploadFileImpl::CheckSource(std::string& text) {
  std::lock_guard guard(file_lock_);
  struct stat info {};
  if (file_ == nullptr) {
    // Not blocking: a FIFO or device named as the source must not hold the caller.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      text = Reason("source file cannot be opened", errno);
      return kUploadSourceUnreadable;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      const int error = errno;
      ::close(fd);
      text = S_ISREG(info.st_mode) ? Reason("source file cannot be opened", error)
                                   : std::string("source file cannot be opened: not a regular file");
      return kUploadSourceUnreadable;
    }
    // The non-blocking flag was needed for the open alone; it is taken off once the descriptor is
    // known to be a regular file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the FILE owns the descriptor and the destructor's fclose closes both; only when
    // fdopen fails must the descriptor be closed by hand.
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
      const int error = errno;
      ::close(fd);
      text = Reason("source file cannot be opened", error);
      return kUploadSourceUnreadable;
    }
    identity_ = Identity{info.st_dev, info.st_ino, static_cast<int64_t>(info.st_size), MtimeNs(info)};
    const bool otherFile = expected_identity_.known() &&
                           (static_cast<uint64_t>(identity_.device) != expected_identity_.device ||
                            static_cast<uint64_t>(identity_.inode) != expected_identity_.inode ||
                            identity_.mtime_ns != expected_identity_.mtime_ns);
    if ((expected_size_ > 0 && identity_.size != expected_size_) || otherFile) {
      text = kSourceChangedText;
      return kUploadSourceChanged;
    }
    return 0;
  }
  // The open file must still be what it was, and the path must still name it.
  struct stat named {};
  // Two checks, because each sees what the other misses. fstat on the open descriptor notices
  // writes and truncation in place. If another file is renamed over the path, the descriptor still
  // shows the old, unchanged inode, and only stat on the path reveals the new one.
  if (::fstat(::fileno(file_), &info) != 0 || static_cast<int64_t>(info.st_size) != identity_.size ||
      MtimeNs(info) != identity_.mtime_ns || ::stat(path_.c_str(), &named) != 0 || named.st_dev != identity_.device ||
      named.st_ino != identity_.inode) {
    text = kSourceChangedText;
    return kUploadSourceChanged;
  }
  return 0;
}

// Starting a part that is already under way is a success without effect; in particular it does not
// resume a paused one, which takes ActivateIfPaused followed by ScheduleStreamActive.
bool UploadFileImpl::StartStream(int32_t part) {
  const std::shared_ptr<UploadSourceStream> stream = FindStream(part);
  if (stream == nullptr || path_.empty()) return false;
  switch (stream->state()) {
    case ACTIVE:
    case SCHEDULED:
    case PAUSED:
      return true;
    case FINISHED:
      return false;
    case CREATED:
      break;
  }
  std::string text;
  const int32_t failure = CheckSource(text);
  if (failure != 0) {
    WLOG(2, "Up3fSr8KdV1", << "an upload part cannot start: " << text);
    std::lock_guard guard(stream->state_lock_);
    stream->failure_code_ = failure;  // the stream stays CREATED; a later start tries again
    stream->failure_text_ = text;
    return false;
  }
  bool finished = false;
  {
    std::lock_guard guard(stream->state_lock_);
    // The source check ran without the state lock, so another thread may have started or cancelled
    // the stream meanwhile. A started one counts as success, a cancelled one as failure, and
    // neither is reset.
    if (stream->state_ != CREATED) return stream->state_ != FINISHED;
    stream->state_ = ACTIVE;
    stream->parked_.reset();
    stream->bytes_read_ = 0;
    stream->failure_code_ = 0;
    stream->failure_text_.clear();
    // An empty part needs no read task: it goes straight to FINISHED and its data stream is ended
    // below, so the consumer is told of the end instead of waiting for data.
    if (stream->length_ <= 0) {
      stream->state_ = FINISHED;
      finished = true;
    }
  }
  if (finished) {
    stream->End();
    stream->NotifyDataReady();
  } else {
    ScheduleStreamActive(stream);
  }
  return true;
}

// The step from ACTIVE to SCHEDULED under the lock lets one caller through; a second finds
// SCHEDULED and leaves, so the two do not both post a task. The state must change before posting,
// since the task may start at once and StreamActive leaves unless it sees SCHEDULED.
void UploadFileImpl::ScheduleStreamActive(const std::shared_ptr<UploadSourceStream>& stream) {
  if (stream == nullptr) return;
  {
    std::lock_guard guard(stream->state_lock_);
    if (stream->state_ != ACTIVE) return;
    stream->state_ = SCHEDULED;
  }
  if (PostStreamTask(stream)) return;
  // Posting failed. Only a stream still SCHEDULED goes back to ACTIVE, so a pause or cancel that
  // came in between is not overwritten.
  std::lock_guard guard(stream->state_lock_);
  if (stream->state_ == SCHEDULED) stream->state_ = ACTIVE;  // waits for the next ScheduleStreamActive
}

// The task holds the file weakly, so a queued task does not delay its destruction, but the stream
// strongly, so the stream is still valid after RemoveStream; the task then sees FINISHED and
// leaves.
bool UploadFileImpl::PostStreamTask(const std::shared_ptr<UploadSourceStream>& stream) {
  std::weak_ptr<UploadFileImpl> weak = weak_from_this();
  return PostUploadTask(vorltask::kXferDownloadTaskRunner,
                        wNet::MakeTaskLocation(__FILE__, __LINE__, "UploadFileImpl::StreamActive"), task_key_,
                        [weak, stream] {
                          if (std::shared_ptr<UploadFileImpl> self = weak.lock()) self->StreamActive(stream);
                        }) != nullptr;
}

// Each round takes a piece, parked or freshly read, writes it and only then counts it. No lock is
// held during file reads and writes to the data stream, so the state is tested again after them.
void UploadFileImpl::StreamActive(const std::shared_ptr<UploadSourceStream>& stream) {
  if (stream == nullptr || stream->state() != SCHEDULED) return;
  const int64_t start = Vek::clock::MonotonicMicros();
  const std::shared_ptr<AsyncDataStream> data = stream->DataStream();
  for (;;) {
    std::unique_ptr<ChunkPool::Chunk> chunk;
    uint32_t size = 0;
    bool finished = false;
    {
      std::lock_guard guard(stream->state_lock_);
      if (stream->state_ != SCHEDULED) return;
      // A parked piece must go before any new read: it begins at the current count of bytes read,
      // which did not move when it was parked.
      if (stream->parked_ != nullptr) {
        chunk = std::move(stream->parked_);
        size = chunk->used;
      } else if (stream->bytes_read_ >= stream->length_) {
        stream->state_ = FINISHED;
        finished = true;
      }
    }
    if (finished) {
      Finish(stream);
      return;
    }
    if (chunk == nullptr) {
      chunk = ChunkPool::Instance().Acquire(kPieceBytes);
      if (chunk == nullptr) {
        FailStream(stream, kUploadSourceUnreadable, "source file read failed: out of memory");
        return;
      }
      int64_t position = 0;
      uint32_t want = 0;
      {
        std::lock_guard guard(stream->state_lock_);
        if (stream->state_ != SCHEDULED) return;
        const int64_t left = std::max<int64_t>(stream->length_ - stream->bytes_read_, 0);
        // The piece is cut to what the part has left, so bytes of the next part are not read. With
        // a length of 100000 and 32768-byte chunks, the count reaches 98304 after three pieces and
        // the fourth asks for 1696.
        want = static_cast<uint32_t>(std::min<int64_t>(chunk->capacity, left));
        // Part-relative progress becomes a file position: offset 1048576 with 65536 bytes read
        // gives 1114112.
        position = stream->offset_ + stream->bytes_read_;
        if (want == 0) {
          stream->state_ = FINISHED;
          finished = true;
        }
      }
      if (finished) {
        ChunkPool::Instance().Release(std::move(chunk));
        Finish(stream);
        return;
      }
      int error = 0;
      const uint32_t got = ReadAt(position, chunk->data, want, &error);
      // At least one byte was asked for, so 0 means trouble: a read error, a source that changed,
      // or a file shorter than the part. A read cut short by the end of the file still returns its
      // bytes, and the next round arrives here.
      if (got == 0) {
        ChunkPool::Instance().Release(std::move(chunk));
        std::string text;
        if (error != 0) {
          FailStream(stream, kUploadSourceUnreadable, Reason("source file read failed", error));
        } else if (CheckSource(text) != 0) {
          FailStream(stream, kUploadSourceChanged, text);
        } else {
          FailStream(stream, kUploadSourceUnreadable, "source file read failed: the file ended early");
        }
        return;
      }
      bool last = false;
      {
        std::lock_guard guard(stream->state_lock_);
        if (stream->state_ != SCHEDULED) {
          // Paused or stopped meanwhile: the piece is read again later (bytes read did not move).
          ChunkPool::Instance().Release(std::move(chunk));
          return;
        }
        // Continuing the 100000-byte example, 98304 + 1696 reaches the length, so this piece is
        // the last.
        last = stream->bytes_read_ + got >= stream->length_;
      }
      std::string text;
      if (last && CheckSource(text) != 0) {
        // The part's end is checked before its last bytes go: the consumer knows the part's size
        // and would take no read after them.
        ChunkPool::Instance().Release(std::move(chunk));
        FailStream(stream, kUploadSourceChanged, text);
        return;
      }
      // The length is stored in the chunk as well, because a parked chunk is picked up by a later
      // task that has no other record of it.
      chunk->used = got;
      size = got;
    }
    const AsyncDataStream::WriteResult written = data != nullptr ? data->Write(chunk) : AsyncDataStream::FAILED;
    if (written == AsyncDataStream::FAILED) {
      ChunkPool::Instance().Release(std::move(chunk));
      FailStream(stream, kUploadSourceUnreadable, "source stream refused data");
      return;
    }
    if (written == AsyncDataStream::WOULD_BLOCK) {
      // After a refused write the chunk is still held here. It is either parked for the next task
      // or, if the stream was finished meanwhile, returned to the pool.
      if (!ParkForBackpressure(stream, &chunk, size)) ChunkPool::Instance().Release(std::move(chunk));
      return;
    }
    bool paused = false;
    bool failed = false;
    {
      std::lock_guard guard(stream->state_lock_);
      // A pause that arrives during the write does not undo it: the bytes are already in the data
      // stream and must be counted, or the resume would send them twice. If they complete the
      // part, it becomes FINISHED rather than staying paused.
      if (stream->state_ == SCHEDULED || stream->state_ == PAUSED) {
        stream->bytes_read_ += size;
        if (stream->bytes_read_ >= stream->length_) {
          stream->state_ = FINISHED;
          finished = true;
        } else if (stream->state_ == PAUSED) {
          paused = true;
        }
      } else {
        failed = true;
      }
    }
    if (failed) {
      FailStream(stream, kUploadSourceUnreadable, "source stream stopped");
      return;
    }
    stream->NotifyDataReady();
    if (finished) {
      Finish(stream);
      return;
    }
    if (paused) return;
    // The time is tested after a piece was accepted, so even a very slow read makes progress in
    // each slice.
    if (Vek::clock::MonotonicMicros() - start >= kTaskSliceMicros) {
      bool yielded = false;
      {
        std::lock_guard guard(stream->state_lock_);
        if (stream->state_ == SCHEDULED) {
          // ScheduleStreamActive accepts only ACTIVE streams, so the state is put back first. If a
          // pause or cancel got in before, nothing is posted.
          stream->state_ = ACTIVE;
          yielded = true;
        }
      }
      if (yielded) ScheduleStreamActive(stream);  // a new task goes on, after the runner's others
      return;
    }
  }
}

// The callers have already set FINISHED, and FailStream returns early in that state, so a failure
// is recorded here directly. It is stored before the stream is closed, so a consumer woken by the
// close finds the reason in FailureOf.
void UploadFileImpl::Finish(const std::shared_ptr<UploadSourceStream>& stream) {
  // The part's end: the source must still be the one whose bytes were sent.
  std::string text;
  const int32_t failure = CheckSource(text);
  if (failure != 0) {
    {
      std::lock_guard guard(stream->state_lock_);
      stream->failure_code_ = failure;
      stream->failure_text_ = text;
    }
    stream->Close();
    stream->NotifyDataReady();
    return;
  }
  stream->End();
  stream->NotifyDataReady();
}

// True means the chunk now belongs to the stream; false means the stream is finished and the chunk
// stays with the caller, who must release it.
bool UploadFileImpl::ParkForBackpressure(const std::shared_ptr<UploadSourceStream>& stream,
                                         std::unique_ptr<ChunkPool::Chunk>* chunk, uint32_t size) {
  bool wasPaused = false;
  {
    std::lock_guard guard(stream->state_lock_);
    if (stream->state_ != SCHEDULED && stream->state_ != PAUSED) return false;
    wasPaused = stream->state_ == PAUSED;
    stream->parked_ = std::move(*chunk);
    // ACTIVE must be set before the callback is armed below: the callback can run on the
    // consumer's thread immediately, and a stream still SCHEDULED would make it return without
    // posting a task.
    if (stream->state_ == SCHEDULED) stream->state_ = ACTIVE;
  }
  if (wasPaused) return true;  // the resume schedules it
  std::weak_ptr<UploadFileImpl> weak = weak_from_this();
  const int32_t part = stream->part_;
  const std::shared_ptr<AsyncDataStream> data = stream->DataStream();
  // The callback names the part and does not hold the stream. The stream owns the data stream that
  // keeps this callback, so a strong reference would form a cycle and neither would be freed.
  // After RemoveStream the lookup finds nothing.
  auto next = [weak, part] {
    if (std::shared_ptr<UploadFileImpl> self = weak.lock()) {
      if (std::shared_ptr<UploadSourceStream> found = self->FindStream(part)) self->ScheduleStreamActive(found);
    }
  };
  // A read that emptied the stream between the refused write and now would never call the
  // callback: then the next task is scheduled here.
  if (data == nullptr || !data->ArmSpaceAvailableCallback(std::move(next), size, UploadSourceStream::kRefillBytes)) {
    ScheduleStreamActive(stream);
  }
  return true;
}

// Returns fewer bytes than asked only at the end of the file. On an error the bytes already read
// in this call are discarded and 0 is returned, which loses nothing because the caller has not
// counted them.
uint32_t UploadFileImpl::ReadAt(int64_t position, char* buffer, uint32_t count, int* error) {
  *error = 0;
  if (buffer == nullptr || count == 0) return 0;
  std::lock_guard guard(file_lock_);
  if (file_ == nullptr) {
    *error = EBADF;
    return 0;
  }
  // Positioned reads straight from the descriptor: no seek and no stdio buffer between the file
  // and the chunk.
  const int fd = ::fileno(file_);
  uint32_t got = 0;
  while (got < count) {
    // pread may deliver less than asked, so the loop continues behind what it got: from position
    // 65536 a first result of 20000 is followed by a read of 12768 at 85536.
    const ssize_t n = ::pread(fd, buffer + got, count - got, static_cast<off_t>(position + got));
    if (n < 0) {
      // A signal interrupted the call before anything was read; the same read is simply repeated.
      if (errno == EINTR) continue;
      *error = errno != 0 ? errno : EIO;
      return 0;
    }
    if (n == 0) break;  // the end of the file
    got += static_cast<uint32_t>(n);
  }
  return got;
}

// The first outcome stands: a stream already finished or cancelled keeps its state and reason, so
// a task that notices a cancel late does not report it as a source failure.
void UploadFileImpl::FailStream(const std::shared_ptr<UploadSourceStream>& stream, int32_t code, std::string text) {
  {
    std::lock_guard guard(stream->state_lock_);
    if (stream->state_ == FINISHED) return;
    stream->state_ = FINISHED;
    stream->parked_.reset();
    stream->failure_code_ = code;
    stream->failure_text_ = std::move(text);
  }
  WLOG(2, "Up8rFl4HtQ6", << "an upload part's source failed (" << code << ")");
  // Closing comes after the reason is stored, and outside the state lock because the consumer's
  // callback may ask for state or FailureOf, which take it.
  stream->Close();
  stream->NotifyDataReady();
}

// A running task is not interrupted; it sees PAUSED at its next state check. A parked piece is
// kept for the resume.
void UploadFileImpl::PauseStream(int32_t part) {
  const std::shared_ptr<UploadSourceStream> stream = FindStream(part);
  if (stream == nullptr) return;
  bool paused = false;
  {
    std::lock_guard guard(stream->state_lock_);
    if (stream->state_ == ACTIVE || stream->state_ == SCHEDULED) {
      stream->state_ = PAUSED;
      paused = true;
    }
  }
  // A parked stream may still have its space callback armed. Dropping it saves a wake-up that
  // ScheduleStreamActive would turn away while the stream is paused.
  if (paused) stream->SetSpaceAvailableCallback(nullptr);
}

void UploadFileImpl::CancelStream(int32_t part) {
  if (const std::shared_ptr<UploadSourceStream> stream = FindStream(part)) CancelStream(stream);
}

// Sets no failure code, so a cancel is not reported as a source failure. A stream that had already
// finished is not closed, which leaves its data stream to the consumer as it was; the consumer is
// notified in both cases.
void UploadFileImpl::CancelStream(const std::shared_ptr<UploadSourceStream>& stream) {
  bool wasFinished = false;
  {
    std::lock_guard guard(stream->state_lock_);
    wasFinished = stream->state_ == FINISHED;
    if (!wasFinished) {
      stream->state_ = FINISHED;
      stream->parked_.reset();
    }
  }
  if (!wasFinished) stream->Close();
  stream->NotifyDataReady();
}

// Cancelling comes before erasing because the consumer or a queued task may still hold the stream
// and must find it finished. Afterwards GetOrCreateStream makes a fresh stream for the part,
// starting from zero.
void UploadFileImpl::RemoveStream(int32_t part) {
  CancelStream(part);
  std::lock_guard guard(streams_lock_);
  streams_.erase(part);
}

// The streams are moved out under the lock and cancelled without it: cancelling runs the
// consumer's callback, which may call FindStream and would lock streams_lock_ again. The file
// itself stays open until destruction.
void UploadFileImpl::Stop() {
  std::vector<std::shared_ptr<UploadSourceStream>> taken;
  {
    std::lock_guard guard(streams_lock_);
    for (auto& [part, stream] : streams_) taken.push_back(std::move(stream));
    streams_.clear();
  }
  for (const std::shared_ptr<UploadSourceStream>& stream : taken) CancelStream(stream);
}

}  // namespace wXfer
