/*
 * Keeps upload entries in memory in front of a persistent store and decides how soon each change
 * is written. Initialize opens the store, loads its entries and drops those that cannot be
 * continued. Later, item events become entries, ShouldUpdate ranks the change, and UpdateUploadDB
 * writes the collected dirty ids in one batch. The maps have no lock: store callbacks and the
 * delayed write are brought to the main runner. The store is written to only after it has opened
 * successfully.
 */
#include "wNet/filexfer/upload/upload_db_cache.h"

#include <utility>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_tasks.h"

namespace wXfer {

namespace {

int64_t NowSeconds() { return Vek::clock::WallMicros() / 1'000'000; }

// These two states decide both what becomes INTERRUPTED on loading and what stays in memory after
// a write.
bool Running(UploadState state) { return state == UploadState::IN_PROGRESS || state == UploadState::COMPLETING; }

}  // namespace

UploadDBCache::UploadDBCache(std::unique_ptr<UploadDB> store)
    : store_(std::move(store)), weak_holder_(WeakSelf::Make(this)) {}

UploadDBCache::~UploadDBCache() {
  // Clearing the holder first makes store callbacks and tasks that still arrive find no cache. The
  // address in the timer key limits the removal to this cache's own tasks.
  weak_holder_->object = nullptr;
  if (pending_write_ != nullptr) pending_write_->Stop();
  pending_write_.reset();
  CancelUploadTasks(std::string(kTimerKey) + "@" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  store_.reset();
}

// The entry of an item (an UploadDBEntry operation; here, where the cache takes items in, so the
// entry's own unit needs no item).
UploadDBEntry UploadDBEntry::ToDBEntry(const UploadItemImpl& item) {
  UploadDBEntry entry;
  entry.id = item.GetId();
  entry.path = item.path();
  entry.state = item.GetState();
  entry.last_error = item.GetLastError();
  entry.upload_id = item.GetUploadId();
  entry.server_path = item.server_path();
  entry.metadata = item.metadata();
  entry.bytes_sent = item.GetBytesSent();
  entry.part_size = item.part_size();
  entry.part_tags = JoinPartTags(item.part_tags());
  entry.file_size = item.GetFileBytes();
  entry.update_time = item.update_time();
  entry.save_time = NowSeconds();
  entry.upload_key = item.job_params().upload_key;
  entry.identity = item.job_params().identity;
  return entry;
}

// ---- Loading ------------------------------------------------------------------------------------

void UploadDBCache::Initialize(UploadDB::LoadCompletion completion) {
  // A repeated call returns without calling its completion. After a failed open both flags are
  // false again, so another attempt is possible.
  if (initialized_ || initializing_ || store_ == nullptr) return;
  initializing_ = true;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  store_->Initialize([weak, completion](bool ok) {
    auto body = [weak, completion, ok] {
      if (UploadDBCache* self = WeakSelf::Get(weak)) self->OnStoreInitialized(ok, completion);
    };
    // If the store answers on the main runner, the body runs inline, so the completion can fire
    // before Initialize returns. From another thread it is posted. If the cache is gone by then,
    // the completion is not called.
    if (OnMainRunner()) {
      body();
    } else {
      (void)PostUploadTask(vorltask::kMainThreadRunner,
                           wNet::MakeTaskLocation(__FILE__, __LINE__, "UploadDBCache::InitTrampoline"), {}, body);
    }
  });
}

void UploadDBCache::OnStoreInitialized(bool ok, UploadDB::LoadCompletion completion) {
  // Set before the entries are loaded, because the erasures in OnEntriesLoaded reach the store
  // only when initialized_ is true.
  initialized_ = ok;
  if (!ok) {
    initializing_ = false;
    if (completion) completion(false, std::make_unique<std::vector<UploadDBEntry>>());
    return;
  }
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  store_->LoadEntries([weak, completion](bool loaded, std::unique_ptr<std::vector<UploadDBEntry>> list) {
    // A unique_ptr captured directly would make the lambda move-only. The shared wrapper keeps it
    // copyable and lets the list be moved out even though the lambda is not mutable.
    auto shared = std::make_shared<std::unique_ptr<std::vector<UploadDBEntry>>>(std::move(list));
    auto body = [weak, completion, loaded, shared] {
      if (UploadDBCache* self = WeakSelf::Get(weak)) self->OnEntriesLoaded(loaded, std::move(*shared), completion);
    };
    if (OnMainRunner()) {
      body();
    } else {
      (void)PostUploadTask(vorltask::kMainThreadRunner,
                           wNet::MakeTaskLocation(__FILE__, __LINE__, "UploadDBCache::LoadEntriesTrampoline"), {}, body);
    }
  });
}

void UploadDBCache::OnEntriesLoaded(bool ok, std::unique_ptr<std::vector<UploadDBEntry>> list,
                                    UploadDB::LoadCompletion completion) {
  initializing_ = false;
  auto kept = std::make_unique<std::vector<UploadDBEntry>>();
  if (list != nullptr) {
    for (UploadDBEntry& entry : *list) {
      if (entry.id.IsEmpty()) {
        EraseEntry(entry.id);
        continue;
      }
      // A finished or cancelled upload, or one without a path or size, has nothing to continue, so
      // it is removed from the store as well as left out of the result.
      if (entry.state == UploadState::COMPLETE || entry.state == UploadState::CANCELLED || entry.path.empty() ||
          entry.file_size == 0) {
        EraseEntry(entry.id);
        continue;
      }
      // It was running when the process ended.
      if (Running(entry.state)) entry.state = UploadState::INTERRUPTED;
      // The map and the returned list hold separate copies, so a caller changing its list does not
      // alter the cache. The new state is not marked dirty, so the store keeps the old one until
      // the next update.
      entries_[entry.id] = std::make_shared<UploadDBEntry>(entry);
      kept->push_back(entry);
    }
  }
  if (completion) completion(ok, std::move(kept));
}

// ---- Entries ------------------------------------------------------------------------------------

std::vector<UploadDBEntry> UploadDBCache::GetEntriesByPath(const Vek::FilePath& path) const {
  // Searches memory only. An entry that is not running is missing here once UpdateUploadDB has
  // written it.
  std::vector<UploadDBEntry> out;
  for (const auto& [id, entry] : entries_) {
    if (entry->path == path) out.push_back(*entry);
  }
  return out;
}

// What a resume depends on is written at once: path, part tags, a new non-empty upload id, or a
// change into one of the four listed states. IN_PROGRESS to PAUSED writes now, while IN_PROGRESS
// to COMPLETING, or just more bytes sent, can wait. An unknown id also writes now.
ShouldUpdateUploadDBResult UploadDBCache::ShouldUpdate(const UploadDBEntry* old, const UploadDBEntry& now) {
  if (old == nullptr) return kUploadDBWriteNow;
  const bool endState = now.state == UploadState::COMPLETE || now.state == UploadState::CANCELLED ||
                        now.state == UploadState::INTERRUPTED || now.state == UploadState::PAUSED;
  const bool urgent = old->path != now.path || (old->state != now.state && endState) ||
                      (old->upload_id != now.upload_id && !now.upload_id.empty());
  if (old->part_tags != now.part_tags || urgent) return kUploadDBWriteNow;
  return *old == now ? kUploadDBNoChange : kUploadDBWriteLater;
}

ShouldUpdateUploadDBResult UploadDBCache::AddOrReplaceEntry(const UploadDBEntry& entry) {
  const auto found = entries_.find(entry.id);
  const ShouldUpdateUploadDBResult result = ShouldUpdate(found != entries_.end() ? found->second.get() : nullptr, entry);
  if (result == kUploadDBNoChange) return result;
  entries_[entry.id] = std::make_shared<UploadDBEntry>(entry);
  dirty_.insert(entry.id);
  if (result == kUploadDBWriteLater) {
    // One timer serves all waiting changes. The delay counts from the first of them and later ones
    // do not extend it, so steady progress reports cannot postpone the write forever.
    if (pending_write_ == nullptr) {
      std::weak_ptr<WeakSelf> weak = weak_holder_;
      pending_write_ = PostUploadTask(
          vorltask::kMainThreadRunner, wNet::MakeTaskLocation(__FILE__, __LINE__, "persist upload db"),
          std::string(kTimerKey) + "@" + std::to_string(reinterpret_cast<uintptr_t>(this)),
          [weak] {
            UploadDBCache* self = WeakSelf::Get(weak);
            if (self == nullptr) return;
            // Cleared before the write, so the next minor change can start a new timer.
            self->pending_write_.reset();
            self->UpdateUploadDB();
          },
          kWriteDelayMs);
    }
  } else {
    // The immediate write takes every dirty id, including those that were waiting, so the timer
    // has nothing left to do.
    if (pending_write_ != nullptr) {
      pending_write_->Stop();
      pending_write_.reset();
    }
    UpdateUploadDB();
  }
  return result;
}

void UploadDBCache::UpdateUploadDB() {
  if (dirty_.empty()) return;
  std::vector<UploadDBEntry> list;
  for (const Vek::CStringT<wchar_t>& id : dirty_) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) continue;
    list.push_back(*found->second);
    // Written one last time, then forgotten: only running uploads stay in memory.
    if (!Running(found->second->state)) entries_.erase(found);
  }
  dirty_.clear();
  if (initialized_ && !list.empty() && store_ != nullptr) store_->StoreEntries(list, [](bool) {});
}

// Removing the id from dirty_ as well keeps a later batch from considering it again.
void UploadDBCache::EraseEntry(const Vek::CStringT<wchar_t>& id) {
  entries_.erase(id);
  dirty_.erase(id);
  if (initialized_ && store_ != nullptr) store_->EraseEntry(id);
}

void UploadDBCache::FlushStore() {
  // Flushes only what the store has been given; changes still waiting in dirty_ are not included.
  if (initialized_ && store_ != nullptr) store_->Flush();
}

// ---- Items --------------------------------------------------------------------------------------

void UploadDBCache::OnUploadUpdated(UploadItem* item) {
  // Building an entry needs an UploadItemImpl, so a null item or one of another type is ignored.
  if (const auto* impl = dynamic_cast<UploadItemImpl*>(item)) (void)AddOrReplaceEntry(UploadDBEntry::ToDBEntry(*impl));
}

void UploadDBCache::OnUploadCompleted(UploadItem* item) {
  if (item != nullptr) EraseEntry(item->GetId());
}

void UploadDBCache::OnUploadDestroyed(UploadItem* item) {
  if (item != nullptr) EraseEntry(item->GetId());
}

void UploadDBCache::OnUploadFailed(UploadItem* item) {
  const auto* impl = dynamic_cast<UploadItemImpl*>(item);
  if (impl == nullptr) return;
  // A failure that can be retried keeps its entry, so the upload can be picked up later; any other
  // failure removes it from memory and store.
  if (IsRetryableUploadError(impl->GetLastError())) {
    (void)AddOrReplaceEntry(UploadDBEntry::ToDBEntry(*impl));
  } else {
    EraseEntry(impl->GetId());
  }
}

}  // namespace wXfer
