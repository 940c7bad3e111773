// The download file (`wXfer::DownloadFileImpl`): the destination that writes a download into
// "<target>.crdownload". Over the reading loop all destinations share (download_destination_base.h)
// it compares the bytes a resumed range repeats with what the partial file holds, writes the rest
// at its place, keeps the received slices of a download fetched in several ranges, renames the file
// and hashes it.
//
// Threads: as every destination (download_destination_base.h): used and destroyed on
// "xfer_download_task_runner"; IsOpen is also asked on the main runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/download/download_destination_base.h"
#include "wNet/filexfer/download/partial_file.h"

namespace wXfer {

class DownloadFileImpl : public DownloadDestinationBase {
 public:
  DownloadFileImpl(const std::shared_ptr<DownloadSaveInfo>& save_info, const Vek::FilePath& default_directory,
                   std::shared_ptr<InputStream> stream, int download_id, const Vek::CStringT<wchar_t>& guid,
                   DownloadDestinationObserver* observer, const std::string& main_task_key);
  // The partial file goes first (detached, it is only closed; otherwise closed and deleted), then
  // the base cancels the destination's tasks; none of them can run meanwhile (they run on this
  // runner).
  ~DownloadFileImpl() override = default;

  void Initialize(InitializeCallback done, CancelRequestCallback cancel_request,
                  const std::vector<ReceivedSlice>& received_slices) override;
  void AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) override;
  void RenameAndUniquify(const Vek::FilePath& target, RenameCompletionCallback done) override;
  void RenameAndAnnotate(const Vek::FilePath& target, const std::string& annotation, const std::string& source_url,
                         RenameCompletionCallback done) override;
  void Detach() override { file_.detached = true; }
  void Cancel() override {
    file_.Discard();
    NoteOpenState();
  }
  const Vek::FilePath& GetCurrentPath() const override { return file_.full_path; }
  // Also asked on the main runner (the item's release entry): answered from a flag the file runner
  // keeps, never from the handle itself.
  bool IsOpen() const override { return is_open_.load(std::memory_order_acquire); }
  void CalFileSha256(std::function<void(Vek::CStringT<wchar_t>)> done) override;

  int64_t bytes_so_far() const { return file_.bytes_so_far; }

 protected:
  DownloadInterruptReason CheckAndWrite(int64_t offset, const char* data, size_t bytes_to_validate,
                                        size_t bytes_to_write) override;
  int64_t BytesSoFar() const override { return file_.bytes_so_far; }
  bool CloseDestination(bool completed) override;

 private:
  void Rename(const Vek::FilePath& target, RenameCompletionCallback done);
  void NoteOpenState() { is_open_.store(file_.IsOpen(), std::memory_order_release); }

  PartialFile file_;
  bool validation_logged_ = false;
  std::atomic<bool> is_open_{false};
};

}  // namespace wXfer
