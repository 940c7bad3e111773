// The file side of an upload whose source is a file: `wXfer::UploadFileImpl` opens the file once
// and serves each part being sent through a `wXfer::UploadSourceStream`, the part's byte range
// delivered into the part's AsyncDataStream by read tasks on the file runner
// ("xfer_download_task_runner").
//
// A read task writes 32 KiB pieces until the part is read, the data stream is full, the stream is
// paused, stopped or fails, or one second has passed. A full data stream parks the piece that did
// not fit and arms the space-available callback (or, when a read emptied the stream meanwhile,
// schedules the next task itself); the consumer's read that leaves half the stream free
// (kRefillBytes) then schedules the next task. Nothing blocks the file runner.
//
// The file's identity (size, modification time, device, inode) is recorded when it is opened (and
// must be the one the job's record names, when it names one) and checked again at the start and
// at the end of every part: a source that changed, was replaced or was removed fails the part with
// kUploadSourceChanged; a file that cannot be opened or read fails it with
// kUploadSourceUnreadable and the system's reason (FailureOf tells the consumer).
//
// Threads: the main thread calls GetOrCreateStream, StartStream, PauseStream, ScheduleStreamActive,
// CancelStream, RemoveStream and Stop; the file runner runs the read tasks; the consumer's thread
// reads the stream (and runs the space-available callback, which takes the streams mutex, then a
// state mutex, after the data stream's mutex is released). Locks are short and never nested. The
// file mutex serialises positioned reads on the one shared handle. Ownership: made with
// std::make_shared; tasks and callbacks hold weak references; destruction stops every stream and
// drops its tasks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/upload/async_data_stream.h"
#include "wNet/filexfer/upload/upload_job_params.h"

namespace wXfer {

enum SourceStreamState : int32_t {
  CREATED = 0,    // not started
  ACTIVE = 1,     // started, no read task pending
  SCHEDULED = 2,  // a read task is posted or running
  PAUSED = 3,     // paused by the transfer
  FINISHED = 4,   // read to the end, cancelled, stopped or failed
};

enum SourceReadStatus : int32_t {
  READ_DATA = 0,    // bytes were copied
  READ_WAIT = 1,    // nothing yet
  READ_END = 2,     // everything was delivered
  READ_FAILED = 3,  // the data stream was closed, or the stream has no data stream
};

// What a source file is now: usable (code 0) with its size, update time and identity, or why not:
// kUploadNotFound when nothing is at the path, kUploadSourceUnreadable (with the system's reason)
// when it is not a regular file or cannot be opened for reading. Opening does not block (a FIFO
// named as the source is refused, not waited on). Any thread.
struct SourceFileInfo {
  int32_t code = 0;
  std::string reason;
  int64_t size = 0;
  int64_t update_time = 0;  // seconds since 1970
  SourceIdentity identity;
};
SourceFileInfo InspectSourceFile(const Vek::FilePath& path);

class UploadSourceStream {
 public:
  // The limit of a part's data stream.
  static constexpr uint32_t kDataStreamLimit = 262144;
  // A parked reader is woken when the consumer has left this much room: each read task then
  // refills half the stream (four pieces) instead of one piece per body read, which keeps the file
  // runner's wake-ups off the per-read path while the other half still feeds the consumer.
  static constexpr uint32_t kRefillBytes = kDataStreamLimit / 2;

  UploadSourceStream(int32_t part, int64_t offset, int64_t length);

  struct ReadResult {
    uint32_t count = 0;
    SourceReadStatus status = READ_FAILED;
  };
  ReadResult Read(char* buffer, uint32_t size);
  // Stores the callback and makes it the data stream's data-available callback.
  void SetDataReadyCallback(std::function<void()> callback);
  void SetSpaceAvailableCallback(std::function<void()> callback);
  void End();
  void Close();
  uint32_t Available();
  bool IsEnded();
  // Calls the data-ready callback (outside the stream mutex).
  void NotifyDataReady();

  int32_t part() const { return part_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }
  SourceStreamState state();
  int64_t bytes_read();
  // PAUSED becomes ACTIVE (the caller then schedules it); false in any other state.
  bool ActivateIfPaused();
  // The reason the part's source failed: 0 none, kUploadSourceChanged or kUploadSourceUnreadable,
  // with a text for the host.
  std::pair<int32_t, std::string> FailureOf();

 private:
  friend class UploadFileImpl;
  std::shared_ptr<wNet::AsyncIO::AsyncDataStream> DataStream();

  const int32_t part_;
  const int64_t offset_;
  const int64_t length_;
  std::mutex stream_lock_;  // the data stream pointer and the data-ready callback
  std::shared_ptr<wNet::AsyncIO::AsyncDataStream> data_stream_;
  std::function<void()> data_ready_;
  std::mutex state_lock_;  // the parked chunk, the state, bytes read and the failure
  std::unique_ptr<wNet::AsyncIO::ChunkPool::Chunk> parked_;
  SourceStreamState state_ = CREATED;
  int64_t bytes_read_ = 0;
  int32_t failure_code_ = 0;
  std::string failure_text_;
};

class UploadFileImpl : public std::enable_shared_from_this<UploadFileImpl> {
 public:
  // The piece a read task reads at a time, and how long one task may read before it yields.
  static constexpr uint32_t kPieceBytes = 32768;
  static constexpr int64_t kTaskSliceMicros = 1'000'000;

  explicit UploadFileImpl(const UploadJobParams& params);
  ~UploadFileImpl();
  UploadFileImpl(const UploadFileImpl&) = delete;
  UploadFileImpl& operator=(const UploadFileImpl&) = delete;

  // Empty when the file cannot serve streams (no parameters, not a file source, enciphered).
  std::shared_ptr<UploadSourceStream> GetOrCreateStream(int32_t part, int64_t offset, int64_t length);
  std::shared_ptr<UploadSourceStream> FindStream(int32_t part);
  // Opens the file on first use and starts the part's reading. False for an unknown part, a
  // finished stream, or a file that cannot be opened or is not the recorded one (the stream then
  // carries the reason, FailureOf).
  bool StartStream(int32_t part);
  void PauseStream(int32_t part);
  // Posts the next read task of an ACTIVE stream.
  void ScheduleStreamActive(const std::shared_ptr<UploadSourceStream>& stream);
  void CancelStream(int32_t part);
  void CancelStream(const std::shared_ptr<UploadSourceStream>& stream);
  void RemoveStream(int32_t part);
  void Stop();

  const std::string& task_key() const { return task_key_; }
  // Whether the file is open (for tests: descriptors are not kept longer than the upload file).
  bool IsOpen();

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
  };

  void StreamActive(const std::shared_ptr<UploadSourceStream>& stream);
  bool ParkForBackpressure(const std::shared_ptr<UploadSourceStream>& stream,
                           std::unique_ptr<wNet::AsyncIO::ChunkPool::Chunk>* chunk, uint32_t size);
  // Positioned read; 0 with `error` set on a read error, 0 with `error` 0 at the end of the file.
  uint32_t ReadAt(int64_t position, char* buffer, uint32_t count, int* error);
  void FailStream(const std::shared_ptr<UploadSourceStream>& stream, int32_t code, std::string text);
  void Finish(const std::shared_ptr<UploadSourceStream>& stream);
  // Opens the file when needed and checks it is still the recorded one; 0, or the failure code
  // with its text.
  int32_t CheckSource(std::string& text);
  bool PostStreamTask(const std::shared_ptr<UploadSourceStream>& stream);

  xqv::ref_auto_ptr<UploadUrlParameters> params_;
  Vek::FilePath path_;
  Vek::CStringT<wchar_t> id_;
  int64_t expected_size_ = 0;  // the job's source size (0: not known)
  SourceIdentity expected_identity_;  // the file the upload was asked for (not known: any)
  std::string task_key_;
  std::mutex streams_lock_;
  std::mutex file_lock_;
  FILE* file_ = nullptr;
  Identity identity_;
  std::unordered_map<int32_t, std::shared_ptr<UploadSourceStream>> streams_;
};

}  // namespace wXfer
