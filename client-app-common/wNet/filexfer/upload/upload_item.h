// The public face of one upload (`wXfer::UploadItem`), its states and its observer, and the host's
// callback for an upload (`wXfer::UploadCallback`).
//
// Threads: every UploadItem operation is called on "main.thread.runner", where all item state
// lives; observers are told synchronously there. The engine calls every UploadCallback operation
// on "main.thread.runner" too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"

namespace wXfer {

struct UploadResponseEntity;

enum class UploadState : int32_t {
  IN_PROGRESS = 0,  // created, running or resumed
  COMPLETE = 1,     // the upload finished successfully
  CANCELLED = 2,    // ended by a cancel that was not the user's
  INTERRUPTED = 3,  // ended by an error, the user's cancel included (error 40)
  PAUSED = 4,       // paused by the host
  COMPLETING = 5,   // a multipart upload is being completed on the server
};

class UploadItem {
 public:
  // Told of an item's changes on "main.thread.runner". OnUploadDestroyed is never sent.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnUploadUpdated(UploadItem* /*item*/) {}
    virtual void OnUploadCompleted(UploadItem* /*item*/) {}
    virtual void OnUploadFailed(UploadItem* /*item*/) {}
    virtual void OnUploadDestroyed(UploadItem* /*item*/) {}
  };

  virtual ~UploadItem() = default;
  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;
  virtual UploadState GetState() const = 0;
  // The last error code (upload_protocol.h); 0 when none.
  virtual int32_t GetLastError() const = 0;
  virtual bool IsPaused() const = 0;
  virtual bool IsDone() const = 0;
  virtual bool IsCancelled() const = 0;
  virtual const Vek::CStringT<wchar_t>& GetId() const = 0;
  virtual const Vek::CStringT<wchar_t>& GetFilePath() const = 0;
  virtual const std::string& GetUrl() const = 0;
  virtual int64_t GetBytesSent() const = 0;
  // The bytes the job sends.
  virtual int64_t GetTotalSize() const = 0;
  // The size of the source.
  virtual int64_t GetFileBytes() const = 0;
  virtual int64_t GetStartTime() const = 0;  // always 0
  // Seconds since 1970 at creation.
  virtual int64_t GetCreateTime() const = 0;
  // Seconds since 1970 at completion or interruption, else 0.
  virtual int64_t GetEndTime() const = 0;
  virtual const std::string& GetContentType() const = 0;
  virtual bool IsFlagged() const = 0;  // always false
  virtual bool IsMultipartAllowed() const = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Cancel(bool byUser) = 0;
  // The multipart upload id; empty when none.
  virtual const std::string& GetUploadId() const = 0;
};

// The host's callback for one upload. The host derives from it; the engine stores the entity of
// the upload's end in `response` immediately before it calls OnUploadComplete, so the host reads
// the server's answer there inside that call. Counted through xqv::ref_auto_ptr (atomic count: the
// host's reference and the engine's live on different threads).
class UploadCallback : public xqv::ref_count_it {
 public:
  // The upload was accepted and its item exists.
  virtual void OnUploadAccepted(const Vek::CStringT<wchar_t>& id) = 0;
  virtual void OnUploadProgress(const Vek::CStringT<wchar_t>& id, int64_t sent, int64_t total) = 0;
  // The end of the upload: `error` 0 is success (upload_protocol.h lists the codes).
  virtual void OnUploadComplete(const Vek::CStringT<wchar_t>& id, int32_t error, int32_t detail) = 0;
  ~UploadCallback() override = default;

  std::shared_ptr<UploadResponseEntity> response;
};

}  // namespace wXfer
