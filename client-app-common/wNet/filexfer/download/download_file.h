// Where a download's bytes go (`wXfer::DownloadFile`): a partial file on disk (DownloadFileImpl) or,
// in stream mode, the save info's hook.
//
// Threads: made on the main runner, then used only on "xfer_download_task_runner" (the file
// runner). Every callback it is handed (`done`, `cancel_request`) is delivered on the main runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wNet {
struct FileTransferDiagnosticInfo;
}

namespace wXfer {

class InputStream;

class DownloadFile {
 public:
  using InitializeCallback = std::function<void(DownloadInterruptReason reason, int64_t bytes_discarded)>;
  using CancelRequestCallback = std::function<void(int64_t offset)>;
  using RenameCompletionCallback = std::function<void(DownloadInterruptReason reason, const Vek::FilePath& path)>;

  virtual ~DownloadFile() = default;
  // Opens the destination and starts reading its streams; `done` reports the result.
  virtual void Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                          const std::vector<ReceivedSlice>& received_slices) = 0;
  virtual void SetEncryptOptions(const DownloadEncryptOptions& options) = 0;
  virtual void SetExpectedSize(int64_t size) = 0;
  virtual void AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) = 0;
  virtual void RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) = 0;
  virtual void RenameAndAnnotate(const Vek::FilePath& target, const std::string& annotation,
                                 const std::string& source_url, RenameCompletionCallback done) = 0;
  // The file stays on disk when the destination goes.
  virtual void Detach() = 0;
  // Removes the partial data.
  virtual void Cancel() = 0;
  virtual void NoteFileLength(int64_t length) = 0;
  virtual const Vek::FilePath& GetCurrentPath() const = 0;
  virtual bool IsOpen() const = 0;
  // Stops reading and writing for good.
  virtual void StopWriting() = 0;
  virtual void ReservedOperation() {}
  virtual bool ReservedQuery() { return false; }
  virtual const std::string& GetIoTaskKey() const = 0;
  virtual void SetDiagnosticsRecord(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) = 0;
  // Hashes the whole file; `done` gets the lower-case hex SHA-256, empty when it could not be made.
  virtual void CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) = 0;
};

}  // namespace wXfer
