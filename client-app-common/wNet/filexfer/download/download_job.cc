/*
 * Links an item to its download file and to the request that feeds it, and holds the small
 * manager, factory and copy helpers around that. A job stays on the main runner and posts file
 * work to the download runner under the file's own task key; answers return through callbacks that
 * look the job up in its weak holder. MakeJob asks CanDownloadInParallel once and stores the
 * answer, which the job only reports through CanSplitRequests. The two copy functions carry
 * request options from one set of parameters to another.
 */
#include "wNet/filexfer/download/download_job.h"

#include <utility>

#include "vekbiz/feature_toggle.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

DownloadJob::DownloadJob(DownloadItem* item, std::function<void(bool)> cancel_request)
    : item_(item), cancel_request_(std::move(cancel_request)), weak_holder_(std::make_shared<DownloadJobWeakHolder>()) {
  // Callbacks hold this holder weakly and so never keep the job alive. The raw pointer in it is
  // valid only until the destructor clears it.
  weak_holder_->job = this;
}

DownloadJob::~DownloadJob() {
  weak_holder_->job = nullptr;
  // The key is empty until Start, Pause or AddInputStream has met a file, so a job that never had
  // one cancels nothing.
  if (!file_task_key_.empty()) CancelXferTasks(file_task_key_);
}

// Touches the request only; the item releases the file itself before it calls this from
// InterruptKeepingBytes.
void DownloadJob::Cancel(bool user_cancel) {
  if (cancel_request_) cancel_request_(user_cancel);
}

void DownloadJob::Pause() {
  paused_ = true;
  DownloadFile* file = item_ != nullptr ? item_->GetFileObject() : nullptr;
  if (file == nullptr) return;
  // Read from the current file on each use, so the destructor cancels under the key of the file
  // used last.
  file_task_key_ = file->GetIoTaskKey();
  // The file is destroyed only by a task posted to the same runner after this one.
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadJob::Pause"), file_task_key_,
                     [file] { file->StopWriting(); });
}

// Clears the mark and posts nothing to the file that Pause stopped. The item's delegate is what
// gets the parameters for going on.
void DownloadJob::Resume(bool /*resume_request*/) { paused_ = false; }

// Does nothing in this class; a subclass that runs several requests can override it to stop the
// one at that offset.
void DownloadJob::CancelRequestAtOffset(int64_t /*offset*/) {}

void DownloadJob::OnDownloadFileInitialized(const FileInitializedCallback& callback, DownloadInterruptReason reason,
                                            int64_t bytes_discarded) {
  if (callback) callback(reason, bytes_discarded);
}

void DownloadJob::Start(DownloadFile* file, FileInitializedCallback callback, const std::vector<ReceivedSlice>& slices) {
  if (file == nullptr) return;
  file_task_key_ = file->GetIoTaskKey();
  std::weak_ptr<DownloadJobWeakHolder> holder = weak_holder_;
  // The file runs both callbacks on the main runner, where the job's holder is looked at.
  DownloadFile::InitializeCallback initialized = [holder, callback](DownloadInterruptReason reason,
                                                                    int64_t bytes_discarded) {
    std::shared_ptr<DownloadJobWeakHolder> strong = holder.lock();
    if (strong != nullptr && strong->job != nullptr) {
      strong->job->OnDownloadFileInitialized(callback, reason, bytes_discarded);
    } else if (callback) {
      // With the job gone, the result still goes straight to the caller, who may be waiting for
      // it.
      callback(reason, bytes_discarded);
    }
  };
  DownloadFile::CancelRequestCallback cancel_at = [holder](int64_t offset) {
    std::shared_ptr<DownloadJobWeakHolder> strong = holder.lock();
    // There is no fallback here, unlike above: without the job nothing is left to act on the
    // offset.
    if (strong != nullptr && strong->job != nullptr) strong->job->CancelRequestAtOffset(offset);
  };
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadJob::Start"), file_task_key_,
                     [file, initialized = std::move(initialized), cancel_at = std::move(cancel_at), slices] {
                       // The slices are captured by copy because the caller's vector may be gone
                       // when this task runs. The file is a raw pointer and has to exist until
                       // then.
                       file->Initialize(initialized, cancel_at, slices);
                     });
}

bool DownloadJob::AddInputStream(std::shared_ptr<InputStream> stream, int64_t offset) {
  DownloadFile* file = item_ != nullptr ? item_->GetFileObject() : nullptr;
  if (file == nullptr) {
    CancelRequestAtOffset(offset);
    return false;
  }
  file_task_key_ = file->GetIoTaskKey();
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadJob_AddInputStream"), file_task_key_,
                     [file, stream = std::move(stream), offset]() mutable { file->AddInputStream(std::move(stream), offset); });
  // Means only that the stream was posted to the file runner, not that the file has accepted it.
  return true;
}

DownloadJobImpl::DownloadJobImpl(DownloadItem* item, std::function<void(bool)> cancel_request, bool is_parallelizable)
    : DownloadJob(item, std::move(cancel_request)), is_parallelizable_(is_parallelizable) {}

bool ParallelDownloadToggleOn() {
  std::string text;
  if (!Vek::QueryFeatureToggle("EnableParallelDownload", "web", text)) return false;
  // The match is exact, so values such as "TRUE" or "1" leave the feature off.
  // CanDownloadInParallel does not ask this toggle.
  return text == "true";
}

bool CanDownloadInParallel(const DownloadCreateInfo& info, DownloadItem* item) {
  // Without an ETag or a modification date, nothing shows that separately fetched parts belong to
  // the same version of the resource.
  if (info.etag.empty() && info.last_modified.empty()) return false;
  if (info.total_bytes <= 0) return false;
  const bool has_slices = item != nullptr && !item->GetSlices().empty();
  // A total of 52,428,800 bytes passes and 52,428,799 does not. An item that already has slices
  // skips the minimum, as it was split before.
  if (!has_slices && info.total_bytes < kParallelMinimumTotalBytes) return false;
  if (info.method != "GET") return false;
  const int64_t received = item != nullptr ? item->GetReceivedSize() : 0;
  // Bytes already received are acceptable only when slices say where they lie and the request
  // starts past 0. For example, 1,000 received bytes without slices rule splitting out.
  if (received != 0 && !(has_slices && info.save_info_offset != 0)) return false;
  if (info.range_support != kRangeSupportNo && info.range_support != kRangeSupportYes) return false;
  if (item != nullptr && item->GetEncryptOptions().alg != Vek::EncryptAlg_None) return false;
  if (info.save_info != nullptr && info.save_info->HasExplicitRange()) return false;
  return true;
}

std::unique_ptr<DownloadJob> MakeJob(DownloadItem* item, std::function<void(bool)> cancel_request,
                                     const DownloadCreateInfo& info) {
  // Judged on the item's slices and received size at this moment; later changes do not alter the
  // job's answer.
  const bool parallelizable = CanDownloadInParallel(info, item);
  return std::make_unique<DownloadJobImpl>(item, std::move(cancel_request), parallelizable);
}

void DownloadItemImplDelegate::DetermineDownloadTarget(DownloadItemImpl* item, TargetCallback callback) {
  DownloadTargetInfo info;
  if (item != nullptr) {
    info.target_path = item->GetRequestedPath();
    info.intermediate_path = item->GetRequestedPath();
  }
  // Runs before this method returns, so the caller has to be ready for the answer at once. With a
  // null item it still runs, with a default target info.
  if (callback) callback(std::move(info));
}

SimpleDownloadManager::~SimpleDownloadManager() {
  // The copy lets an observer unregister from within its callback. The derived manager is already
  // destroyed here, so observers must not call its virtual methods, some of which are pure in this
  // base.
  const std::vector<Observer*> observers = observers_;
  for (Observer* observer : observers) observer->OnManagerStopping();
  observers_.clear();
}

void SimpleDownloadManager::NotifyItemCreated(DownloadItem* item) {
  // An observer removed during this round is still called from the copy, so it must not be
  // destroyed before the round ends.
  const std::vector<Observer*> observers = observers_;
  for (Observer* observer : observers) observer->OnItemCreated(item);
}

void SimpleDownloadManager::NotifyManagerReady() {
  const std::vector<Observer*> observers = observers_;
  for (Observer* observer : observers) observer->OnManagerReady();
}

std::unique_ptr<DownloadFile> DownloadFileFactory::Create(const std::shared_ptr<DownloadSaveInfo>& save_info,
                                                          const Vek::FilePath& default_directory,
                                                          std::shared_ptr<InputStream> stream, int download_id,
                                                          const Vek::CStringT<wchar_t>& guid,
                                                          DownloadDestinationObserver* observer,
                                                          const std::string& main_task_key) {
  if (save_info == nullptr) return nullptr;
  // Stream mode (the save info's hook) has no destination yet: the caller gets none and the
  // download fails to start instead of writing a file nobody asked for.
  if (save_info->stream_hook) return nullptr;
  return std::make_unique<DownloadFileImpl>(save_info, default_directory, std::move(stream), download_id, guid,
                                            observer, main_task_key);
}

// Copies by hand: a field added to DownloadSaveInfo is not carried over until it is listed here.
// If either pointer is null, the target stays as it was.
void CopySaveInfo(DownloadSaveInfo* target, const DownloadSaveInfo* source) {
  if (target == nullptr || source == nullptr) return;
  target->aux_path = source->aux_path;
  target->file_path = source->file_path;
  target->name_text = source->name_text;
  target->range_from = source->range_from;
  target->range_to = source->range_to;
  target->offset = source->offset;
  target->file_offset = source->file_offset;
  target->aux_text = source->aux_text;
  target->aux_flag1 = source->aux_flag1;
  target->aux_flag2 = source->aux_flag2;
  target->aux_flag3 = source->aux_flag3;
  target->aux_value = source->aux_value;
  target->legacy_mode = source->legacy_mode;
  target->move_first = source->move_first;
  target->always_move = source->always_move;
  target->stream_hook = source->stream_hook;
  target->started_hook = source->started_hook;
}

void CopyDownloadParameters(DownloadUrlParameters* target, const DownloadUrlParameters* source) {
  if (target == nullptr || source == nullptr || target == source) return;
  target->request_context = source->request_context;
  // Copies into the target's own save info and does not share the pointer, so setting an offset
  // for one request does not move the other's.
  CopySaveInfo(target->save_info().get(), source->save_info().get());
  target->last_modified = source->last_modified;
  target->etag = source->etag;
  target->use_if_range = source->use_if_range;
  target->send_validators = source->send_validators;
  target->method = source->method;
  target->force_direct = source->force_direct;
  // Unlike the plain assignments around it, an unset kind does not erase the one the target
  // already has.
  if (source->download_kind.has_value()) target->download_kind = source->download_kind;
  target->keep_response_headers = source->keep_response_headers;
  target->max_speed = source->max_speed;
  target->need_file_sha256 = source->need_file_sha256;
  target->prevent_external_redirect = source->prevent_external_redirect;
  target->skip_rate_limit = source->skip_rate_limit;
  target->same_origin_redirect_only = source->same_origin_redirect_only;
  target->fresh_connection = source->fresh_connection;
  target->aux_flag = source->aux_flag;
  target->id = source->id;
  target->raw_headers = source->raw_headers;
  target->request_headers = source->request_headers;
  target->request_category = source->request_category;
  target->cookies = source->cookies;
  target->encrypt_options = source->encrypt_options;
}

}  // namespace wXfer
