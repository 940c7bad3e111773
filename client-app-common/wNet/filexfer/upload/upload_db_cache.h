// The upload resume cache: `wXfer::UploadDBCache` keeps the entries of multipart uploads that did
// not finish in memory, observes the upload items, and writes changed entries to its store
// (`wXfer::UploadDB`, the interface a store implements) at once or after a second; a later request
// for the same file continues the server's upload from the entry.
//
// Threads: the cache lives on "main.thread.runner" (the in-progress manager owns it); the store's
// answers are brought there by tasks that hold the cache weakly. Destroying the cache drops the
// delayed write it has not made; writes already handed to the store are the store's to finish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "vorltask/task.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

// What a store of upload entries does. Completions may come on any thread.
class UploadDB {
 public:
  using Completion = std::function<void(bool)>;
  using LoadCompletion = std::function<void(bool, std::unique_ptr<std::vector<UploadDBEntry>>)>;

  virtual ~UploadDB() = default;
  // Opens the store; completion(true) when it works.
  virtual void Initialize(Completion completion) = 0;
  // Never called by the cache.
  virtual void Reserved(const UploadDBEntry& entry) { (void)entry; }
  // Adds or replaces the entries (by id).
  virtual void StoreEntries(const std::vector<UploadDBEntry>& entries, Completion completion) = 0;
  // Never called by the cache; answers false.
  virtual void Reserved(bool& result, std::shared_ptr<void> first, std::shared_ptr<void> second) {
    (void)first;
    (void)second;
    result = false;
  }
  // Every entry the store holds that is fit to use.
  virtual void LoadEntries(LoadCompletion completion) = 0;
  virtual void EraseEntry(const Vek::CStringT<wchar_t>& id) = 0;
  // Puts every change handed over so far on disk before it returns (at shutdown); a store that
  // keeps nothing on disk does nothing.
  virtual void Flush() {}
};

// What UpdateUploadDB decides for a changed entry.
enum ShouldUpdateUploadDBResult : int32_t {
  kUploadDBNoChange = 0,     // nothing that is kept changed
  kUploadDBWriteLater = 1,   // changed: written within a second
  kUploadDBWriteNow = 2,     // a change that must not be lost: written at once
};

class UploadDBCache : public UploadItem::Observer {
 public:
  // The delay of a write that is not urgent.
  static constexpr int64_t kWriteDelayMs = 1000;
  static constexpr char kTimerKey[] = "xfer-upload-update-timer";

  explicit UploadDBCache(std::unique_ptr<UploadDB> store);
  ~UploadDBCache() override;
  UploadDBCache(const UploadDBCache&) = delete;
  UploadDBCache& operator=(const UploadDBCache&) = delete;

  // Opens the store and loads its entries once; `completion` (store answer, kept entries) runs on
  // the main runner. Entries of finished uploads or without a file are erased; entries that were
  // running when the process ended come back interrupted.
  void Initialize(UploadDB::LoadCompletion completion);
  // Copies of the cached entries of `path`, in id order.
  std::vector<UploadDBEntry> GetEntriesByPath(const Vek::FilePath& path) const;
  ShouldUpdateUploadDBResult AddOrReplaceEntry(const UploadDBEntry& entry);
  void EraseEntry(const Vek::CStringT<wchar_t>& id);
  // Puts what was handed to the store on disk now (at shutdown); a delayed write not yet made is
  // not part of it.
  void FlushStore();

  // UploadItem::Observer.
  void OnUploadUpdated(UploadItem* item) override;
  void OnUploadCompleted(UploadItem* item) override;
  void OnUploadFailed(UploadItem* item) override;
  void OnUploadDestroyed(UploadItem* item) override;

  bool initialized() const { return initialized_; }
  size_t EntryCount() const { return entries_.size(); }
  bool WritePending() const { return pending_write_ != nullptr; }

  static ShouldUpdateUploadDBResult ShouldUpdate(const UploadDBEntry* old, const UploadDBEntry& now);

 private:
  using WeakSelf = WeakHolder<UploadDBCache>;

  void UpdateUploadDB();
  void OnStoreInitialized(bool ok, UploadDB::LoadCompletion completion);
  void OnEntriesLoaded(bool ok, std::unique_ptr<std::vector<UploadDBEntry>> list, UploadDB::LoadCompletion completion);

  bool initialized_ = false;
  bool initializing_ = false;
  std::unique_ptr<UploadDB> store_;
  std::map<Vek::CStringT<wchar_t>, std::shared_ptr<UploadDBEntry>> entries_;
  std::set<Vek::CStringT<wchar_t>> dirty_;
  std::shared_ptr<vorltask::ITask> pending_write_;
  std::shared_ptr<WeakSelf> weak_holder_;
};

}  // namespace wXfer
