/*
 * Keeps the latest resume entry of each active download in memory and passes changes on to a
 * store. An item update goes through AddOrReplaceEntry, where ShouldUpdate compares it with the
 * cached entry and picks an immediate write, a delayed one or none. Both kinds of write end in
 * UpdateDownloadDB, which sends the entries of all dirty guids in one batch. Initialize has to
 * succeed before anything reaches the store; it then loads the stored entries, and
 * TakeLoadedEntries filters them into the cache.
 */
#include "wNet/filexfer/database/download_db_cache.h"

#include <utility>

#include "vorltask/qxt_manager.h"
#include "wNet/filexfer/download/download_entry_conversions.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

bool PausedOf(const std::optional<DownloadDBEntry>& entry) {
  return entry.has_value() && entry->info.has_value() && entry->info->progress.has_value() &&
         entry->info->progress->paused;
}

}  // namespace

DownloadDBCache::DownloadDBCache(std::unique_ptr<DownloadDB> store)
    : store_(std::move(store)), weak_holder_(WeakSelf::Make(this)) {}

// The delayed task captures this as a raw pointer, so it is stopped and cancelled here; store
// answers that arrive later find no cache through the weak holder.
DownloadDBCache::~DownloadDBCache() {
  weak_holder_->object = nullptr;
  if (pending_task_ != nullptr) pending_task_->Stop();
  CancelXferTasks(timer_key_);
}

ShouldUpdateDownloadDBResult DownloadDBCache::ShouldUpdate(const std::optional<DownloadDBEntry>& previous,
                                                           const DownloadDBEntry& current) {
  if (!previous.has_value()) return kDownloadDBUpdateNow;
  // Checked before the state, because pausing a running download leaves it in progress and would
  // otherwise only be written later.
  if (PausedOf(previous) != PausedOf(current)) return kDownloadDBUpdateNow;
  if (*previous == current) return kDownloadDBNoUpdate;
  // An entry without progress keeps these defaults, so a change to it is written later.
  int32_t state = kDbStateInProgress;
  int32_t reason = 0;
  if (current.info.has_value() && current.info->progress.has_value()) {
    state = current.info->progress->state;
    reason = current.info->progress->interrupt_reason;
  }
  switch (state) {
    case kDbStateComplete:
    case kDbStateCancelled:
      return kDownloadDBUpdateNow;
    case kDbStateInterrupted:
      // An interruption that cannot be resumed is final and written at once; a resumable one can
      // wait for the delayed task.
      return ResumeKindForReason(static_cast<DownloadInterruptReason>(reason), false, false) == RESUME_NONE
                 ? kDownloadDBUpdateNow
                 : kDownloadDBUpdateLater;
    default:
      return kDownloadDBUpdateLater;
  }
}

std::optional<DownloadDBEntry> DownloadDBCache::FindCachedEntry(const Vek::CStringT<wchar_t>& guid) const {
  auto found = entries_.find(guid);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

ShouldUpdateDownloadDBResult DownloadDBCache::AddOrReplaceEntry(const DownloadDBEntry& entry) {
  const std::string runner = vorltask::GetRunnerNameOfCurrentThread();
  if (runner.empty()) return kDownloadDBNoUpdate;
  if (!entry.info.has_value()) return kDownloadDBNoUpdate;
  const Vek::CStringT<wchar_t> guid = entry.info->guid;
  // Must run before the new entry is stored below, or the entry would be compared with itself and
  // never count as changed.
  const ShouldUpdateDownloadDBResult result = ShouldUpdate(FindCachedEntry(guid), entry);
  if (result == kDownloadDBNoUpdate) return result;
  // One task serves all waiting changes and is not restarted by later ones. With a change at 0 ms
  // and another at 400 ms, both are written about 1000 ms after the first.
  if (result == kDownloadDBUpdateLater && pending_task_ == nullptr) {
    pending_task_ = MakeXferTask(WXFER_TASK_LOCATION("persist db"), timer_key_,
                                 [this] {
                                   if (pending_task_ != nullptr) UpdateDownloadDB();
                                 },
                                 kPersistDelayMs);
    if (pending_task_ != nullptr) {
      (void)pending_task_->AttachCompletion([this] { pending_task_.reset(); });
      if (HasXferTaskManager()) (void)PostXferTask(runner.c_str(), pending_task_);
    }
  }
  entries_[guid] = entry;
  dirty_.insert(guid);
  if (result == kDownloadDBUpdateNow) {
    // The write below covers every dirty guid, including those waiting for the delayed task, so
    // that task has nothing left to do.
    if (pending_task_ != nullptr) {
      pending_task_->Stop();
      pending_task_.reset();
    }
    UpdateDownloadDB();
  }
  return result;
}

void DownloadDBCache::UpdateDownloadDB() {
  if (dirty_.empty()) return;
  std::vector<DownloadDBEntry> writes;
  for (const Vek::CStringT<wchar_t>& guid : dirty_) {
    auto found = entries_.find(guid);
    if (found == entries_.end()) continue;
    if (found->second.has_value()) writes.push_back(*found->second);
    // A finished, cancelled or interrupted download is written one last time, then forgotten here.
    const std::optional<DownloadDBEntry>& cached = found->second;
    // An entry without progress does not count as in progress here and is dropped from the cache
    // too. Once a guid is dropped, its next update finds no previous entry and is written at once,
    // for example when an interrupted download resumes.
    const bool in_progress = cached.has_value() && cached->info.has_value() && cached->info->progress.has_value() &&
                             cached->info->progress->state == kDbStateInProgress;
    if (!in_progress) entries_.erase(found);
  }
  dirty_.clear();
  // While the store is not initialised the cache works in memory only: the dirty marks are cleared
  // and nothing is written.
  if (initialized_) store_->AddOrReplaceList(writes, [](bool) {});
}

void DownloadDBCache::OnDownloadUpdated(DownloadItem* item) {
  if (item != nullptr) (void)AddOrReplaceEntry(MakeResumeEntryFromItem(item));
}

void DownloadDBCache::OnItemRemoved(DownloadItem* item) {
  if (item != nullptr) DropEntry(item->GetGuid());
}

void DownloadDBCache::DropEntry(const Vek::CStringT<wchar_t>& guid) {
  entries_.erase(guid);
  // Clearing the dirty mark keeps a pending delayed write from dealing with the removed guid
  // again.
  dirty_.erase(guid);
  if (initialized_) store_->RemoveByGuid(guid);
}

void DownloadDBCache::Initialize(InitCompletion completion) {
  // Guards only against a repeat after success; after a failed attempt another call asks the store
  // again.
  if (initialized_) return;
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  store_->Initialize([weak, completion = std::move(completion)](bool success) mutable {
    if (DownloadDBCache* self = WeakSelf::Get(weak)) self->OnDownloadDBInitialized(std::move(completion), success);
  });
}

void DownloadDBCache::OnDownloadDBInitialized(InitCompletion completion, bool success) {
  // Set before loading, because DropEntry reaches the store only when this is true and the
  // filtering of loaded entries relies on it to delete rows.
  initialized_ = success;
  if (!success) {
    if (completion) completion(false, std::make_unique<std::vector<DownloadDBEntry>>());
    return;
  }
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  store_->LoadEntries([weak, completion = std::move(completion)](
                          bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) mutable {
    if (DownloadDBCache* self = WeakSelf::Get(weak)) self->TakeLoadedEntries(std::move(completion), ok, std::move(list));
  });
}

void DownloadDBCache::TakeLoadedEntries(InitCompletion completion, bool ok,
                                        std::unique_ptr<std::vector<DownloadDBEntry>> list) {
  auto kept = std::make_unique<std::vector<DownloadDBEntry>>();
  if (list != nullptr) {
    for (DownloadDBEntry& entry : *list) {
      const Vek::CStringT<wchar_t> guid = entry.info.has_value() ? entry.info->guid : Vek::CStringT<wchar_t>();
      // An entry without info also ends up here, so past this check entry.info is known to be
      // present.
      if (guid.IsEmpty()) {
        DropEntry(guid);
        continue;
      }
      if (entry.info->progress.has_value()) {
        DownloadDBProgress& progress = *entry.info->progress;
        // Finished and cancelled downloads have nothing to resume, nor does one with no bytes
        // received; their rows are removed from the store as well.
        if (progress.state == kDbStateComplete || progress.state == kDbStateCancelled || progress.received_bytes == 0) {
          DropEntry(guid);
          continue;
        }
        if (progress.state == kDbStateInProgress) {
          // The process that was downloading it ended.
          progress.state = kDbStateInterrupted;
          // A row stored as in progress with 4096 bytes received comes back as interrupted by
          // CRASH, still with 4096 bytes but without its hash.
          progress.interrupt_reason = DOWNLOAD_INTERRUPT_REASON_CRASH;
          progress.hash.clear();
        }
      }
      // Copied into the cache before the move below empties it. The guid is not marked dirty, so
      // the changed state is not written back until a later update.
      entries_[guid] = entry;
      kept->push_back(std::move(entry));
    }
  }
  if (completion) completion(ok, std::move(kept));
}

}  // namespace wXfer
