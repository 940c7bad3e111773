// The upload half of the in-progress manager: items of accepted upload requests, their removal
// once finished, and the upload resume cache.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "ambit/log.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/database/upload_db.h"
#include "wNet/filexfer/in_progress_file_transfer_manager.h"
#include "wNet/filexfer/upload/upload_db_cache.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_job_factory.h"
#include "wNet/filexfer/upload/upload_key.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

// Walks from the back, where UploadUrl appends, so that when an old item and its replacement share
// an id the newer one answers. The pointer is borrowed: `uploads_` owns the item, and the pointer
// is good only until the item is removed.
UploadItemImpl* InProgressFileTransferManager::FindUploadById(const Vek::CStringT<wchar_t>& id) const {
  for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
    if ((*it)->GetId() == id) return it->get();
  }
  return nullptr;
}

// Searches newest first as well. UploadUrl uses it only when neither the request's id nor the
// linked id finds an item.
UploadItemImpl* InProgressFileTransferManager::FindUploadByPath(const Vek::FilePath& path) const {
  for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
    if ((*it)->path() == path) return it->get();
  }
  return nullptr;
}

// Checks the source, settles any earlier item with the same id or path, then creates, registers
// and starts a new one. The result is either that new item or an earlier one that serves the
// request, and in both cases `uploads_` keeps ownership. Null means no item serves the request:
// bad parameters, an unusable source, a running upload known only by path, a resume that did not
// take, or a failed creation.
UploadItemImpl* InProgressFileTransferManager::UploadUrl(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                                                         std::shared_ptr<ns_event_log::EventLogWithSource> source,
                                                         const Vek::CStringT<wchar_t>& linkedId) {
  (void)source;  // uploads keep no event log
  if (params == nullptr) return nullptr;
  SetUpXferRunner(vorltask::kXferDownloadTaskRunner);
  int64_t size = 0;
  int64_t updateTime = 0;
  SourceIdentity identity;
  if (params->source_kind == UploadUrlParameters::kSourceFile) {
    if (params->path.empty()) return nullptr;
    const SourceFileInfo file = InspectSourceFile(params->path);
    // An empty file is refused, and so is a size of exactly the int64_t maximum, so `size + 1`
    // cannot overflow for an accepted file.
    if (file.code != 0 || file.size < 1 || file.size > std::numeric_limits<int64_t>::max() - 1) return nullptr;
    size = file.size;
    updateTime = file.update_time;
    identity = file.identity;
    UploadItemImpl* existing = FindUploadById(params->id);
    // The assignment inside the condition replaces a failed lookup by id with one by `linkedId`.
    // `ownId` is settled before the path lookup below, so an item found only by path leaves it
    // false: the request shares its file but did not name it.
    const bool ownId = existing != nullptr || (!linkedId.IsEmpty() && (existing = FindUploadById(linkedId)) != nullptr);
    if (existing == nullptr) existing = FindUploadByPath(params->path);
    if (existing != nullptr) {
      switch (existing->GetState()) {
        case UploadState::IN_PROGRESS:
        case UploadState::COMPLETING:
          // The running item covers the request; it serves it when the request names it.
          return ownId ? existing : nullptr;
        case UploadState::INTERRUPTED:
          if (params->resume_interrupted) {
            existing->Resume();  // runs again from a new job; its pending removal lapses
            // The state is read back to learn whether the resume took. An item still INTERRUPTED
            // yields null, and no replacement is made for it in this call.
            return existing->GetState() == UploadState::INTERRUPTED ? nullptr : existing;
          }
          // Without `resume_interrupted` the old item stays listed until its posted removal runs,
          // and a new one is made beside it. The newest-first lookups then find the new one.
          break;
        case UploadState::PAUSED:
        case UploadState::CANCELLED:
          // Left in the list it would answer for the new item's id and keep reporting.
          if (ownId) RetireUpload(existing);
          break;
        case UploadState::COMPLETE:
          break;
      }
    }
  } else if (params->source_kind == UploadUrlParameters::kSourceBuffer) {
    if (params->data.empty()) return nullptr;
    size = static_cast<int64_t>(params->data.size());
  } else {
    return nullptr;
  }
  // A key given by the caller wins over the built one. The same key goes into the resume lookup
  // and into the new item, so an entry saved under another key does not match.
  const std::string key = !params->upload_key.empty()
                              ? params->upload_key
                              : BuildUploadKey(params->id, params->service_context, params->channel_type, params->url);
  std::unique_ptr<UploadDBEntry> entry;
  // Only files are looked up for resuming; a buffer starts without an entry. The null check is
  // needed because TakeResumeEntry uses the cache unchecked.
  if (params->source_kind == UploadUrlParameters::kSourceFile && upload_cache_ != nullptr) {
    entry = TakeResumeEntry(params->path, size, updateTime, key, identity);
  }
  std::unique_ptr<UploadItemImpl> made = CreateUploadItem(params, entry.get(), size, updateTime, key, identity);
  if (made == nullptr) return nullptr;
  UploadItemImpl* item = made.get();
  uploads_.push_back(std::move(made));
  if (upload_cache_ != nullptr && item->job() != nullptr && item->job()->SupportsResume()) {
    // The item is given a plain pointer to the cache, so the cache has to outlive the items it
    // observes.
    item->AddObserver(upload_cache_.get());
  }
  // The delegate is told before StartJob, so it knows the item before the job can report anything
  // about it.
  if (delegate_ != nullptr) delegate_->OnUploadItemCreated(item);
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  // The callback holds the manager weakly, because it may fire when the manager can no longer be
  // reached; it then does nothing.
  item->SetStateCallback([weak, item](const Vek::CStringT<wchar_t>&, UploadState state) {
    if (InProgressFileTransferManager* self = WeakSelf::Get(weak)) self->OnUploadStateChanged(item, state);
  });
  item->StartJob();
  return item;
}

// Only COMPLETE and INTERRUPTED schedule a removal. A paused or cancelled item stays listed, so a
// later request with its id can find it and retire it.
void InProgressFileTransferManager::OnUploadStateChanged(UploadItemImpl* item, UploadState state) {
  if (item == nullptr || (state != UploadState::COMPLETE && state != UploadState::INTERRUPTED)) return;
  UploadRemoved(item);
}

// Removal is posted rather than done here because this runs inside the item's own state callback,
// and erasing the item would destroy the object that is still calling.
void InProgressFileTransferManager::UploadRemoved(UploadItemImpl* item) {
  if (item == nullptr) return;
  PostMainTask("UploadRemoved", __LINE__, [item](InProgressFileTransferManager* self) {
    const auto found = std::find_if(self->uploads_.begin(), self->uploads_.end(),
                                    [item](const std::unique_ptr<UploadItemImpl>& i) { return i.get() == item; });
    // The captured pointer is only compared until it is found in the list, so an item removed
    // before the task ran is not dereferenced.
    if (found == self->uploads_.end()) return;
    // An item asked for again meanwhile runs on.
    const UploadState state = item->GetState();
    // For example, an item was INTERRUPTED when the task was posted and UploadUrl has resumed it
    // since: it is now IN_PROGRESS and must stay.
    if (state != UploadState::COMPLETE && state != UploadState::INTERRUPTED) return;
    self->RemoveUploadFromMemory(item);
  });
}

void InProgressFileTransferManager::RemoveUploadFromMemory(UploadItemImpl* item) {
  const auto found = std::find_if(uploads_.begin(), uploads_.end(),
                                  [item](const std::unique_ptr<UploadItemImpl>& i) { return i.get() == item; });
  if (found == uploads_.end()) return;
  // Ownership moves to a local first, so the item is destroyed at the end of the function, after
  // its slot has left the list. Anything its destructor reaches sees a list without it.
  std::unique_ptr<UploadItemImpl> going = std::move(*found);
  uploads_.erase(found);
}

void InProgressFileTransferManager::RetireUpload(UploadItemImpl* item) {
  const auto found = std::find_if(uploads_.begin(), uploads_.end(),
                                  [item](const std::unique_ptr<UploadItemImpl>& i) { return i.get() == item; });
  if (found == uploads_.end()) return;
  // Shared ownership lets the posted lambda be copied, which a captured unique_ptr would prevent.
  // That lambda has an empty body and exists only to hold the item until the task is dropped.
  std::shared_ptr<UploadItemImpl> going(std::move(*found));
  uploads_.erase(found);
  // Cleared before Cancel, so a state change caused by cancelling does not come back to
  // OnUploadStateChanged for an item already off the list.
  going->SetStateCallback(nullptr);
  if (UploadJob* job = going->job()) job->Cancel(false);
  WLOG(ambit::kLogInfo, "Up8ipRtr1Ld", << "a paused or cancelled upload makes way for a new one");
  // Not inside a call of its own: the caller may be one of its observers.
  PostMainTask("RetireUpload", __LINE__, [going](InProgressFileTransferManager*) {});
}

// Picks the entry to resume from and erases the path's other entries from the cache. The chosen
// entry stays cached and the caller gets a copy, or null when none matches. `upload_cache_` must
// not be null.
std::unique_ptr<UploadDBEntry> InProgressFileTransferManager::TakeResumeEntry(const Vek::FilePath& path, int64_t size,
                                                                            int64_t updateTime, const std::string& key,
                                                                            const SourceIdentity& identity) {
  std::optional<UploadDBEntry> best;
  std::vector<Vek::CStringT<wchar_t>> matching;
  for (const UploadDBEntry& entry : upload_cache_->GetEntriesByPath(path)) {
    std::string why;
    if (!entry.Matches(path, size, updateTime, key, identity, &why)) {
      // The file changed, another upload of it was asked for, or the server forgot it by now.
      WLOG(ambit::kLogInfo, "Up8ipRsm0Dr", << "an upload resume entry is dropped: " << why);
      upload_cache_->EraseEntry(entry.id);
      continue;
    }
    matching.push_back(entry.id);
    // Most bytes sent wins, then the latest save time, then the greater id. With entries of (500
    // bytes, time 10) and (500 bytes, time 20) the second is kept. The id makes the choice
    // independent of the order of the entries.
    const bool better = !best.has_value() || entry.bytes_sent > best->bytes_sent ||
                        (entry.bytes_sent == best->bytes_sent &&
                         (entry.save_time > best->save_time ||
                          (entry.save_time == best->save_time && best->id < entry.id)));
    if (better) best = entry;
  }
  for (const Vek::CStringT<wchar_t>& id : matching) {
    if (!best.has_value() || id != best->id) upload_cache_->EraseEntry(id);
  }
  if (!best.has_value()) return nullptr;
  return std::make_unique<UploadDBEntry>(*best);
}

// Null when the transfer database or its connection is absent, so the database has to be opened
// before InitializeUploadDb is called.
std::unique_ptr<UploadDB> InProgressFileTransferManager::MakeUploadStore() {
  if (xfer_db_ == nullptr || xfer_db_->connection() == nullptr) return nullptr;
  return std::make_unique<UploadDBImpl>(xfer_db_->connection(), vorltask::kFileXferDbAsyncRunner);
}

void InProgressFileTransferManager::InitializeUploadDb(const Vek::FilePath& path) {
  (void)path;  // the store lives in the transfer database the download side opened
  std::unique_ptr<UploadDB> store = MakeUploadStore();
  // Uploads still work without a store: UploadUrl skips the resume lookup and the observer when
  // there is no cache.
  if (store == nullptr) {
    SetUploadsReady();  // no cache will be made
    return;
  }
  StartUploadCache(std::move(store));
}

void InProgressFileTransferManager::StartUploadCache(std::unique_ptr<UploadDB> store) {
  upload_cache_ = std::make_unique<UploadDBCache>(std::move(store));
  // Lowered before Initialize, since its callback raises the flag; lowering it afterwards could
  // wipe out a finished load.
  uploads_ready_.store(false);
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  upload_cache_->Initialize([weak](bool ok, std::unique_ptr<std::vector<UploadDBEntry>> list) {
    InProgressFileTransferManager* self = WeakSelf::Get(weak);
    if (self == nullptr) return;
    if (ok && list != nullptr && self->upload_cache_ != nullptr) {
      for (const UploadDBEntry& entry : *list) {
        // Only a file reported as not found loses its entry here. Other inspection errors keep it,
        // and TakeResumeEntry judges it when the path is uploaded again.
        if (InspectSourceFile(entry.path).code == kUploadNotFound) {
          WLOG(ambit::kLogInfo, "Up8ipRsm1Gn", << "an upload resume entry is dropped: its file is gone");
          self->upload_cache_->EraseEntry(entry.id);
        }
      }
    }
    // Reached after a failed load too, so the delegate is not left waiting for a cache that could
    // not be read.
    self->SetUploadsReady();
  });
}

void InProgressFileTransferManager::SetUploadsReady() {
  // The exchange lets only the first caller through, so the delegate hears once for each time the
  // flag was lowered.
  if (uploads_ready_.exchange(true)) return;
  if (delegate_ != nullptr) delegate_->OnUploadsReady();
}

void InProgressFileTransferManager::ShutdownUploads() {
  std::vector<std::unique_ptr<UploadItemImpl>> uploads;
  // The list is emptied first and every callback is cleared before any item is destroyed, so a
  // dying item can neither find itself in `uploads_` nor report to the manager. The items go
  // before the flush, while the cache observing them still exists.
  uploads.swap(uploads_);
  for (const std::unique_ptr<UploadItemImpl>& item : uploads) item->SetStateCallback(nullptr);
  uploads.clear();
  // What the items handed to the store (a pause's entry above all) is on disk before the module
  // ends; the cache's delayed write of mere progress is dropped.
  if (upload_cache_ != nullptr) upload_cache_->FlushStore();
}

}  // namespace wXfer
