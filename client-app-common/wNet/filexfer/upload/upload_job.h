// What an upload item drives (`wXfer::UploadJob`: a simple or a multipart upload) and what a job
// reports to its item (`wXfer::UploadJobDelegate`, the delegate of a simple job, and
// `wXfer::MultiPartJobDelegate`, the delegate of a multipart job, which adds the protocol's events).
//
// Threads: jobs are driven on "main.thread.runner" and call their delegate only there. A job is
// owned by its item; an item never destroys a job inside one of the job's own calls (it hands the
// job to a posted task instead).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wXfer {

struct UploadResponseEntity;

class UploadJob {
 public:
  virtual ~UploadJob() = default;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // `byUser`: the host's cancel (a multipart upload then tells the server to drop it).
  virtual void Cancel(bool byUser) = 0;
  // True for a job whose server session can be continued later (multipart).
  virtual bool SupportsResume() = 0;
  virtual int64_t GetBytesSent() = 0;
  virtual int64_t GetTotalSize() = 0;
};

class UploadJobDelegate {
 public:
  virtual void OnJobProgress(int64_t sent, int64_t toSend) = 0;
  virtual void OnJobCompleted(std::shared_ptr<UploadResponseEntity> entity) = 0;
  virtual void OnJobFailed(int32_t error, std::shared_ptr<UploadResponseEntity> entity) = 0;

 protected:
  ~UploadJobDelegate() = default;
};

// What a multipart job tells its item when the server opened the upload.
struct MultipartInitiatedRecord {
  std::string upload_id;
  std::string server_path;
  std::string metadata;
  int64_t part_size = 0;
  int32_t part_count = 0;
};

class MultiPartJobDelegate : public UploadJobDelegate {
 public:
  virtual void OnPartCompleted(int32_t part, const std::string& tag) = 0;
  virtual void OnMultipartInitiated(const MultipartInitiatedRecord& record) = 0;
  // 0 the complete request is being built, 1 it was sent, 2 it was answered.
  virtual void OnJobPhase(int32_t phase) = 0;
  // The recorded server session is gone: the item forgets it.
  virtual void OnResumeDataInvalid() {}
  // The server refused the multipart protocol: the item replaces the job with a simple one.
  // True when it did (the calling job then does nothing more).
  virtual bool FallBackToSimpleUpload() = 0;

 protected:
  ~MultiPartJobDelegate() = default;
};

}  // namespace wXfer
