// `wXfer::DownloadDBCache`: the in-memory resume cache of downloads. It keeps one entry per download
// guid, observes the download items, decides for every change whether it must be written at once
// (2), within a second (1) or not at all (0), and writes changed entries through its store
// (download_db.h). Restores what the store loads, marking downloads that were running when the
// process ended as interrupted by CRASH.
//
// Threads: "main.thread.runner" only (item observers, the in-progress manager, its own "persist db"
// task, which goes to the runner of the thread that stored the change). The store's answers are
// expected there too; the initialisation answer holds the cache weakly. Destroying the cache cancels
// its pending write task and does not write pending changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "vorltask/task.h"
#include "wNet/filexfer/database/download_db.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

// What AddOrReplaceEntry decided.
enum ShouldUpdateDownloadDBResult : int {
  kDownloadDBNoUpdate = 0,      // nothing changed that is kept
  kDownloadDBUpdateLater = 1,   // written by the pending "persist db" task, within a second
  kDownloadDBUpdateNow = 2,     // written at once
};

class DownloadDBCache : public DownloadItem::Observer {
 public:
  using InitCompletion = std::function<void(bool, std::unique_ptr<std::vector<DownloadDBEntry>>)>;

  // Delay of the "persist db" task, milliseconds.
  static constexpr int64_t kPersistDelayMs = 1000;
  static constexpr char kTimerKeyText[] = "xfer-update-timer-init";

  explicit DownloadDBCache(std::unique_ptr<DownloadDB> store);
  ~DownloadDBCache() override;
  DownloadDBCache(const DownloadDBCache&) = delete;
  DownloadDBCache& operator=(const DownloadDBCache&) = delete;

  // Initialises the store and loads its entries; `completion` runs exactly once (false and an empty
  // list while the store has no database), unless the cache is already initialised (then never).
  void Initialize(InitCompletion completion);
  // Keeps the entry and writes it now or later, or not at all (see ShouldUpdateDownloadDBResult).
  // Off a named runner nothing is kept (0).
  ShouldUpdateDownloadDBResult AddOrReplaceEntry(const DownloadDBEntry& entry);
  // Forgets the guid, also in the store.
  void DropEntry(const Vek::CStringT<wchar_t>& guid);

  // DownloadItem::Observer: an update keeps the item's entry; a removal forgets it.
  void OnDownloadUpdated(DownloadItem* item) override;
  void OnItemRemoved(DownloadItem* item) override;

  // For tests: the cached entry of a guid, whether a write is pending, the dirty guids.
  std::optional<DownloadDBEntry> FindCachedEntry(const Vek::CStringT<wchar_t>& guid) const;
  bool HasPendingWrite() const { return pending_task_ != nullptr; }
  size_t DirtyCount() const { return dirty_.size(); }
  bool initialized() const { return initialized_; }

  // The decision for `current` given the cached `previous` (none when the guid is new).
  static ShouldUpdateDownloadDBResult ShouldUpdate(const std::optional<DownloadDBEntry>& previous,
                                                   const DownloadDBEntry& current);

 private:
  using WeakSelf = WeakHolder<DownloadDBCache>;

  void UpdateDownloadDB();
  void OnDownloadDBInitialized(InitCompletion completion, bool success);
  void TakeLoadedEntries(InitCompletion completion, bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list);

  bool initialized_ = false;
  std::unique_ptr<DownloadDB> store_;
  std::map<Vek::CStringT<wchar_t>, std::optional<DownloadDBEntry>> entries_;
  std::set<Vek::CStringT<wchar_t>> dirty_;
  std::string timer_key_ = kTimerKeyText;
  std::shared_ptr<vorltask::ITask> pending_task_;
  std::shared_ptr<WeakSelf> weak_holder_;
};

}  // namespace wXfer
